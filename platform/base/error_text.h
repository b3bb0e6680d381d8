#pragma once
// The text of a system or library error as it reads inside our messages
// ("dial tcp 10.0.0.1:443: connect: connection refused"): its first letter in
// lower case, unless the first word is an acronym ("SSL ...", "EOF").

#include <string>

namespace ostrane {

std::string SystemErrorText(std::string message);

}  // namespace ostrane
