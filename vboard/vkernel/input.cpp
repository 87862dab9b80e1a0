/*
 * Models the input core: drivers register devices and send events, and readers opened by device
 * name collect what gets through. event() logs each call, then pass() drops what the device does
 * not declare or what changes nothing, updates the device's state and queues the rest for its
 * readers. A key press can arm the device's timer, whose callback repeat_key() sends repeats
 * through the same pass() and rearms itself while the key is down.
 */
#include "vkernel/input.h"

#include <mutex>

#include "linux/errno.h"
#include "vboard/bounded.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

namespace {

// What the core takes when a driver leaves rep[] alone.
constexpr int kCoreRepeatDelayMs = 250;
constexpr int kCoreRepeatPeriodMs = 33;

// Rounded up, as the kernel's msecs_to_jiffies does: a repeat never comes early.
unsigned long ms_to_jiffies(int ms) {
  // With HZ at 100 a tick is 10 ms, so 33 ms becomes (33 + 9) / 10 = 4 ticks.
  constexpr unsigned long kMsPerTick = 1000 / HZ;
  return (static_cast<unsigned long>(ms) + kMsPerTick - 1) / kMsPerTick;
}

}  // namespace

void InputCore::register_device(input_dev* dev) {
  vboard::HiddenLock hold(locks_.model);
  if (devices_.count(dev) != 0) {
    record_.misuse("input_register_device on a registered device");
    return;
  }
  // A node set up as an empty list points at itself.
  if (dev->node.next != &dev->node) {
    record_.misuse("input_register_device on a device init_input_dev never set up");
    return;
  }
  // Without this bit pass() would drop the device's sync events.
  set_bit(EV_SYN, dev->evbit);
  init_timer(&dev->timer);
  // A driver that has set either value keeps both as they are, and the core's repeat function is
  // not installed.
  if (dev->rep[REP_DELAY] == 0 && dev->rep[REP_PERIOD] == 0) {
    dev->timer.data = reinterpret_cast<unsigned long>(dev);
    dev->timer.function = repeat_;
    dev->rep[REP_DELAY] = kCoreRepeatDelayMs;
    dev->rep[REP_PERIOD] = kCoreRepeatPeriodMs;
  }
  devices_[dev] = dev->name != nullptr ? dev->name : "";
}

void InputCore::unregister_device(input_dev* dev) {
  vboard::HiddenLock hold(locks_.model);
  if (devices_.count(dev) == 0) {
    record_.misuse("input_unregister_device on a device that is not registered");
    return;
  }
  del_timer(&dev->timer);
  drop_device(dev);
}

// Readers stay open but lose their device: they can still drain what is queued, and a new device
// at the same address does not feed them.
void InputCore::drop_device(input_dev* dev) {
  devices_.erase(dev);
  for (auto& r : readers_)
    if (r.second.dev == dev) r.second.dev = nullptr;
}

// Takes a half-open range, so a device starting exactly at `end` stays. Each device found is a
// misuse, since its memory is about to go.
size_t InputCore::forget_within(uintptr_t begin, uintptr_t end) {
  // Collected first, because drop_device erases from the map this loop walks.
  std::vector<input_dev*> inside;
  for (const auto& d : devices_) {
    auto at = reinterpret_cast<uintptr_t>(d.first);
    if (at >= begin && at < end) inside.push_back(d.first);
  }
  for (input_dev* dev : inside) {
    record_.misuse("kfree of a block holding a registered input device (" + devices_[dev] + ")");
    drop_device(dev);
  }
  return inside.size();
}

void InputCore::event(input_dev* dev, unsigned type, unsigned code, int value) {
  vboard::HiddenLock hold(locks_.model);
  auto it = devices_.find(dev);
  // An unregistered device's memory may be gone: its name is not read.
  vboard::keep_newest(calls_, InputCall{it != devices_.end() ? it->second : "?", time_.jiffies(), type, code, value},
                      kCallsKept);
  if (it == devices_.end()) {
    record_.misuse("input_event on a device that is not registered");
    return;
  }
  pass(dev, type, code, value);
}

void InputCore::pass(input_dev* dev, unsigned type, unsigned code, int value) {
  if (type > EV_MAX || !test_bit(int(type), dev->evbit)) return;
  const int bit = int(code);
  switch (type) {
    case EV_SYN:
      if (code == SYN_REPORT) {
        // A set sync flag means nothing has passed since the last report, so a second report in a
        // row is dropped.
        if (dev->sync) return;
        dev->sync = 1;
      }
      break;
    case EV_KEY:
      // The key bit is 0 or 1, so a second press (1 on 1) is dropped while a repeat (2) gets past
      // this test.
      if (code > KEY_MAX || !test_bit(bit, dev->keybit) || test_bit(bit, dev->key) == value) return;
      if (value == 2) break;  // a repeat changes nothing
      change_bit(bit, dev->key);
      if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] && dev->timer.data &&
          value) {
        // The latest press takes over the repeat. Release does not stop the timer; repeat_key
        // finds the bit clear and ends there.
        dev->repeat_key = code;
        mod_timer(&dev->timer, time_.jiffies() + ms_to_jiffies(dev->rep[REP_DELAY]));
      }
      break;
    case EV_LED:
      if (code > LED_MAX || !test_bit(bit, dev->ledbit) || test_bit(bit, dev->led) == value) return;
      change_bit(bit, dev->led);
      break;
    case EV_REP:
      if (code > REP_MAX || value < 0 || dev->rep[code] == value) return;
      dev->rep[code] = value;
      break;
    // Other types pass on their type bit alone, with the code unchecked.
    default:
      break;
  }
  if (type != EV_SYN) dev->sync = 0;

  InputEvent ev{};
  // Unsigned subtraction gives the right uptime even after the tick count wraps. At HZ 100, 250
  // ticks become 2 s and 500000 us.
  const unsigned long up = time_.jiffies() - time_.boot_jiffies();
  ev.time.tv_sec = static_cast<decltype(ev.time.tv_sec)>(up / HZ);
  ev.time.tv_usec = static_cast<decltype(ev.time.tv_usec)>((up % HZ) * (1000000 / HZ));
  ev.type = static_cast<__u16>(type);
  ev.code = static_cast<__u16>(code);
  ev.value = value;
  for (auto& r : readers_) {
    if (r.second.dev != dev) continue;
    // A full queue gives up its oldest event for the new one.
    if (r.second.queue.size() >= kReaderQueue) r.second.queue.pop_front();
    r.second.queue.push_back(ev);
  }
}

// Runs in timer context.
void InputCore::repeat_key(input_dev* dev) {
  if (!test_bit(int(dev->repeat_key), dev->key)) return;
  pass(dev, EV_KEY, dev->repeat_key, 2);
  // The repeat just passed has cleared the sync flag, so this report goes through.
  pass(dev, EV_SYN, SYN_REPORT, 0);
  if (dev->rep[REP_PERIOD]) mod_timer(&dev->timer, time_.jiffies() + ms_to_jiffies(dev->rep[REP_PERIOD]));
}

const input_dev* InputCore::find(const std::string& name) const {
  // open() calls this with the lock already held, which works because the mutex is recursive.
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  for (const auto& d : devices_)
    if (d.second == name) return d.first;
  return nullptr;
}

bool InputCore::core_repeats(const input_dev* dev) const {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  // The lookup comes first, so the fields of an unregistered device are never read.
  return devices_.count(const_cast<input_dev*>(dev)) != 0 && test_bit(EV_REP, dev->evbit) && dev->timer.data &&
         dev->rep[REP_DELAY] && dev->rep[REP_PERIOD];
}

int InputCore::open(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  const input_dev* dev = find(name);
  if (dev == nullptr) return -ENODEV;
  int id = next_reader_++;
  readers_[id] = Reader{dev, {}};
  return id;
}

std::vector<InputEvent> InputCore::read(int reader) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  auto it = readers_.find(reader);
  // An unknown reader gets the same empty result as one with nothing queued.
  if (it == readers_.end()) return {};
  std::vector<InputEvent> out(it->second.queue.begin(), it->second.queue.end());
  it->second.queue.clear();
  return out;
}

int InputCore::close(int reader) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  return readers_.erase(reader) != 0 ? 0 : -EBADF;
}

}  // namespace vkernel
