// orvelle-overlay: shows one going-offline countdown and exits (ui/overlay_helper.h).
#include <iostream>

#include "ui/overlay_helper.h"

int main(int argc, char** argv) {
  return orvelle::overlay_helper_main(argc, argv, std::cout);
}
