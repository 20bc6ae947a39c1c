// Calls on a stack of their own, for walks that recurse as deep as the data
// they walk: a tree of directories may be nested far deeper than the stack
// the process started with holds frames for.
#pragma once

#include <cstddef>
#include <functional>

// Runs fn on a fresh stack of stack_bytes and returns once it has returned
// (the caller waits; nothing runs beside it).  False, without calling fn,
// when no stack could be had.
bool call_on_fresh_stack(const std::function<void()>& fn, size_t stack_bytes);
