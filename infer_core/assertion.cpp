/*
 * Returns at once when the condition holds, so the message is built only on failure.
 */
#include "infer_core/assertion.h"

#include <stdexcept>
#include <string>

namespace vader {

void checkAssertion(bool condition, const char* expression, const char* function) {
  if (condition) return;
  throw std::logic_error(std::string("Assertion '") + expression + "' failed in " + function);
}

}  // namespace vader
