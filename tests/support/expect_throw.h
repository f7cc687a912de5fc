// Expectations on exceptions, in place of hand-written try/catch blocks in tests.
//
// EXPECT_THROW_MSG(statement, Exception, message): the statement raises Exception (or a class
// derived from it) whose what() equals message.
// EXPECT_THROW_AS(statement, Exception): the statement raises Exception; evaluates to a copy of
// it as Exception (std::optional, empty when nothing was raised) for further checks, so name the
// class whose members the checks read.
// Either records a failure, and the test goes on, when the statement returns normally; an
// exception of another class propagates and fails the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuvsec::test {

template <typename Exception, typename Statement>
std::optional<Exception> ThrownAs(Statement&& statement, const char* text, const char* exception,
                                  const char* file, int line) {
  try {
    statement();
  } catch (const Exception& e) {
    return e;
  }
  ADD_FAILURE_AT(file, line) << "Expected: " << text << " throws " << exception
                             << ".\n  Actual: it throws nothing.";
  return std::nullopt;
}

// The what() of the Exception `statement` raises; empty (after a failure) when it raised nothing.
template <typename Exception, typename Statement>
std::optional<std::string> ThrownMessage(Statement&& statement, const char* text,
                                         const char* exception, const char* file, int line) {
  try {
    statement();
  } catch (const Exception& e) {
    return std::string(e.what());
  }
  ADD_FAILURE_AT(file, line) << "Expected: " << text << " throws " << exception
                             << ".\n  Actual: it throws nothing.";
  return std::nullopt;
}

}  // namespace nuvsec::test

#define EXPECT_THROW_AS(statement, exception)                                                  \
  ::nuvsec::test::ThrownAs<exception>([&] { statement; }, #statement, #exception, __FILE__, \
                                      __LINE__)

#define EXPECT_THROW_MSG(statement, exception, message)                                       \
  do {                                                                                        \
    if (const auto thrown_message_ = ::nuvsec::test::ThrownMessage<exception>(               \
            [&] { statement; }, #statement, #exception, __FILE__, __LINE__)) {                \
      EXPECT_EQ(*thrown_message_, std::string(message)) << #statement;                        \
    }                                                                                         \
  } while (false)
