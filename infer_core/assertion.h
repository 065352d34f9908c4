#pragma once
// Internal invariant checks: a failure throws std::logic_error
// "Assertion '<expr>' failed in <full signature>".
namespace vader {

void checkAssertion(bool condition, const char* expression, const char* function);

}  // namespace vader

#define INFER_CORE_CHECK(cond) ::vader::checkAssertion(static_cast<bool>(cond), #cond, __PRETTY_FUNCTION__)
