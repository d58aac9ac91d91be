// The command line: argument normalisation, the parser, the command handlers and main.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvelle {

// Ends with the handler's result as exit status (returned to the real main).
int main(int argc, char** argv);

}  // namespace orvelle
