/*
 * Lowers an ASCII capital at the start unless another capital follows: "Connection refused"
 * changes, "EOF" does not.
 */
#include "platform/base/error_text.h"

namespace ostrane {

std::string SystemErrorText(std::string message) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!message.empty() && upper(message[0]) && !(message.size() > 1 && upper(message[1]))) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

}  // namespace ostrane
