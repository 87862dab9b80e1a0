/*
 * Wraps ThreadSanitizer's annotation calls; without VB_TSAN it defines nothing. Between hide() and
 * unhide() the calling thread's synchronization, reads and writes go unnoticed by the sanitizer,
 * while acquire() and release() tell it of an ordering through an address.
 */
#include "vboard/hidden_lock.h"

#ifdef VB_TSAN
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace vboard::tsan {
#ifdef VB_TSAN
void hide() {
  AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
void unhide() {
  // Ended in the reverse order of hide(); each begin needs its end on the same thread.
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
}
void acquire(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
void release(const void* p) { __tsan_release(const_cast<void*>(p)); }
#endif
}  // namespace vboard::tsan
