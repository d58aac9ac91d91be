#include "agent/cli.h"

namespace orvelle {

int main(int, char**) { return 0; }

}  // namespace orvelle
