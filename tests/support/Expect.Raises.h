// ExpectRaises<E>(call, words): the call must raise E, with each of words in
// its message. Listing types after E also fails an E that is one of them
// (ExpectRaises<EAppServerError, ESystemdUnreachable>: any error but that).
// Another exception passes on, which the test reports as uncaught.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <typeinfo>

// The message of what aCall raised, so that a test can compare it whole;
// "" when it raised nothing.
template <class E, class... TNot, class TCall>
std::string ExpectRaises(TCall&& aCall, std::initializer_list<std::string_view> aWords = {}) {
  try {
    aCall();
  } catch (const E& error) {
    const std::string message = error.what();
    if ((dynamic_cast<const TNot*>(&error) || ...)) {
      ADD_FAILURE() << "raised " << typeid(error).name() << ", which is not expected here: " << message;
    }
    for (const std::string_view word : aWords) {
      EXPECT_NE(message.find(word), std::string::npos) << "\"" << word << "\" is missing from: " << message;
    }
    return message;
  }
  ADD_FAILURE() << "nothing was raised; expected " << typeid(E).name();
  return {};
}
