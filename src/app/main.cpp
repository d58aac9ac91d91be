#include "app/cli.h"

int main(int argc, char** argv) {
  return orvelle::main(argc, argv);
}
