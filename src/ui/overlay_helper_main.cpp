// orvelle-overlay: shows one going-offline countdown and exits (ui/overlay_helper.h).
#include <cstdlib>
#include <iostream>

#include "ui/overlay_helper.h"

int main(int argc, char** argv) {
  const int status = orvelle::overlay_helper_main(argc, argv, std::cout);
  std::cout.flush();
  // The overlay has closed and everything it had to say is written. Ending here, without the exit
  // handlers, spares the time of tearing GTK and its UI thread down piece by piece: the system
  // takes the whole process back at once, and the X server or compositor the surfaces.
  std::_Exit(status);
}
