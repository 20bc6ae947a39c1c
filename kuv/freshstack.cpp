#include "freshstack.h"

#include <pthread.h>

static void* run(void* closure) {
  (*static_cast<const std::function<void()>*>(closure))();
  return nullptr;
}

bool call_on_fresh_stack(const std::function<void()>& fn, size_t stack_bytes) {
  // The stack is a thread's: the caller waits for it at once, so the work
  // still runs one step at a time, only its frames live elsewhere.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}
