// A process-wide object that is created on first use and never destroyed.
// Objects that hold server class instances or catalog references must
// outlive static destruction: their code lives in catalog packages, which
// may be unloaded before it, so their destructors must never run then.
#pragma once

#include <utility>

// Use as a function-local static: `static TNeverDestroyed<T> object;`. The
// union keeps the compiler from ever calling T's destructor. A T with a
// private constructor befriends TNeverDestroyed<T>.
template <class T>
union TNeverDestroyed {
  template <class... TArguments>
  explicit TNeverDestroyed(TArguments&&... aArguments) : Value(std::forward<TArguments>(aArguments)...) {}
  ~TNeverDestroyed() {}
  TNeverDestroyed(const TNeverDestroyed&) = delete;
  TNeverDestroyed& operator=(const TNeverDestroyed&) = delete;

  T Value;
};
