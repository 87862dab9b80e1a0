/*
 * Keeps a table from major number to name and driver callbacks, and a map from handle to open
 * file, and routes open, read, write and release to the driver. Registration and lookup by major
 * hold the model lock, while open files are guarded by the recursive call lock. The model lock is
 * dropped before a driver's callback runs, and each callback runs inside a Sched::Process scope. A
 * successful open holds one reference on the owning module until release.
 */
#include "vkernel/chrdev.h"

#include <mutex>

#include "linux/errno.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

using vboard::HiddenLock;

// The null fops marks the major as taken without a driver: registering it gives -EBUSY and the
// dynamic search skips it, while open gives -ENXIO and unregistering -EINVAL.
void Chrdevs::reserve(unsigned major, const std::string& name) { table_[major] = Entry{name, nullptr}; }

std::string Chrdevs::name(unsigned major) const {
  HiddenLock hold(locks_.model);
  auto it = table_.find(major);
  return it == table_.end() ? std::string() : it->second.name;
}

std::vector<unsigned> Chrdevs::owned_by(const struct module* m) const {
  HiddenLock hold(locks_.model);
  std::vector<unsigned> out;
  for (const auto& e : table_)
    if (e.second.fops != nullptr && e.second.fops->owner == m) out.push_back(e.first);
  return out;
}

int Chrdevs::register_chrdev(unsigned major, const char* name, file_operations* fops) {
  HiddenLock hold(locks_.model);
  if (major == 0) {  // dynamic: the highest free one below 255
    // With 254 and 253 taken this returns 252. The caller learns the major from the result,
    // whereas a fixed major returns 0.
    for (unsigned m = 254; m > 0; --m)
      if (table_.count(m) == 0) {
        table_[m] = Entry{name, fops};
        return static_cast<int>(m);
      }
    return -EBUSY;
  }
  if (table_.count(major) != 0) return -EBUSY;
  table_[major] = Entry{name, fops};
  return 0;
}

int Chrdevs::unregister_chrdev(unsigned major, const char* name) {
  HiddenLock hold(locks_.model);
  // An injected error is used up by one call and leaves the entry registered, so a retry takes the
  // normal path.
  if (unregister_error_ != 0) {
    const int err = unregister_error_;
    unregister_error_ = 0;
    return err;
  }
  auto it = table_.find(major);
  if (it == table_.end() || it->second.fops == nullptr || it->second.name != name) return -EINVAL;
  table_.erase(it);
  return 0;
}

int Chrdevs::open(unsigned major, unsigned minor, int flags) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  file_operations* fops;
  {
    HiddenLock model(locks_.model);
    auto it = table_.find(major);
    if (it == table_.end() || it->second.fops == nullptr) return -ENXIO;
    fops = it->second.fops;
  }
  // The reference is taken before the driver's open runs, so the module already counts as in use
  // there; a failed open gives it back.
  if (fops->owner != nullptr) {
    if (!loaded_(fops->owner)) return -ENXIO;
    ++fops->owner->refcount;
  }
  auto of = std::make_unique<OpenFile>();
  of->ino.i_rdev = MKDEV(major, minor);
  of->filp.f_op = fops;
  of->filp.f_flags = static_cast<unsigned>(flags);
  const int acc = flags & 3;  // O_ACCMODE, the same on every Linux
  // Flags of 2 give both mode bits. An access mode of 3 gives neither, so the file opens but
  // usable refuses reads and writes alike.
  of->filp.f_mode = (acc == 0 || acc == 2 ? FMODE_READ : 0) | (acc == 1 || acc == 2 ? FMODE_WRITE : 0);
  of->filp.f_pos = 0;
  of->filp.private_data = nullptr;
  if (fops->open != nullptr) {
    int r;
    {
      Sched::Process p(sched_, "open");
      r = fops->open(&of->ino, &of->filp);
    }
    if (r < 0) {
      if (fops->owner != nullptr) --fops->owner->refcount;
      return r;
    }
  }
  const int handle = next_handle_++;
  files_[handle] = std::move(of);
  return handle;
}

file* Chrdevs::usable(int handle, unsigned mode) {
  auto it = files_.find(handle);
  if (it == files_.end() || !(it->second->filp.f_mode & mode)) return nullptr;
  return &it->second->filp;
}

ssize_t Chrdevs::read(int handle, void* buf, size_t count) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  file* f = usable(handle, FMODE_READ);
  if (f == nullptr) return -EBADF;
  if (f->f_op->read == nullptr || static_cast<ssize_t>(count) < 0) return -EINVAL;
  Sched::Process p(sched_, "read");
  return f->f_op->read(f, static_cast<char*>(buf), count, &f->f_pos);
}

ssize_t Chrdevs::write(int handle, const void* buf, size_t count) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  file* f = usable(handle, FMODE_WRITE);
  if (f == nullptr) return -EBADF;
  if (f->f_op->write == nullptr || static_cast<ssize_t>(count) < 0) return -EINVAL;
  Sched::Process p(sched_, "write");
  return f->f_op->write(f, static_cast<const char*>(buf), count, &f->f_pos);
}

int Chrdevs::release(int handle) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  auto it = files_.find(handle);
  if (it == files_.end()) return -EBADF;
  // The handle is dead before the driver's release runs, but the OpenFile lives until this
  // function returns, so the callback can still use both pointers. Its result is ignored.
  std::unique_ptr<OpenFile> of = std::move(it->second);
  files_.erase(it);
  const file_operations* fops = of->filp.f_op;
  if (fops->release != nullptr) {
    Sched::Process p(sched_, "release");
    fops->release(&of->ino, &of->filp);
  }
  if (fops->owner != nullptr) --fops->owner->refcount;
  return 0;
}

}  // namespace vkernel
