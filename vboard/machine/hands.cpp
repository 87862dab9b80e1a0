/*
 * Turns a person's actions into calls on the SoC and driver models, refusing bad input before
 * anything changes. pen() keeps the hold in pen_, and while it is down the sampler_ deadline keeps
 * calling sample_held(), which queues moves through sample() and arms itself again. Each accepted
 * action bumps the machine's change counter.
 */
#include "vboard/hands.h"

#include <cstdint>

#include "vboard/machine.h"

namespace vboard {

namespace {

uint8_t key_bit(const std::string& name) {
  for (const board::Key& k : board::kKeys)
    if (name == k.name) return k.bit();
  // Zero doubles as "not found", which key() turns into an error.
  return 0;
}

}  // namespace

Hands::Hands(Machine& m) : m_(m), sampler_(m.clock, [this] { sample_held(); }) {}

std::string Hands::key(const std::string& name, bool down) {
  const uint8_t bit = key_bit(name);
  if (!bit) return "no such key: " + name;
  if (down)
    m_.soc.press(bit);
  else
    m_.soc.release(bit);
  m_.changes.bump();
  return "";
}

void Hands::sample(uint32_t event) {
  // An LCD point goes through the touch panel again for every sample; a raw hold repeats the
  // values pen() stored.
  if (!pen_.raw) {
    const RawPoint p = m_.touch_panel.sample(pen_.x, pen_.y);
    pen_.raw_x = p.x;
    pen_.raw_y = p.y;
  }
  m_.ts->press_raw(TouchDriver::Event(event), pen_.raw_x, pen_.raw_y);
  m_.changes.bump();
}

std::string Hands::pen(PenEvent e, int x, int y, bool raw) {
  if (raw ? (x < 0 || x > kRawMax || y < 0 || y > kRawMax)
          : (x < 0 || x >= Framebuffer::kWidth || y < 0 || y >= Framebuffer::kHeight))
    return raw ? "raw point off the 12-bit scale (0..4095)" : "point off the LCD (0..479, 0..271)";
  // Refuses a down when held (true == true) and a move or up when lifted (false == false).
  if ((e == PenEvent::kDown) == pen_.down) return pen_.down ? "the pen is already down" : "the pen is not down";
  pen_.raw = raw;
  pen_.x = raw ? -1 : x;
  pen_.y = raw ? -1 : y;
  if (raw) {
    pen_.raw_x = x;
    pen_.raw_y = y;
  }
  switch (e) {
    case PenEvent::kDown:
      pen_.down = true;
      sample(TouchDriver::kPenDown);
      next_sample_ = m_.clock.now() + kPenSampleNs;
      sampler_.at(next_sample_);
      break;
    case PenEvent::kMove:
      // The next sample finds it there, as the driver would.
      m_.changes.bump();
      break;
    case PenEvent::kUp:
      // pen_ already holds the new point, so the final sample lands where the pen was lifted.
      sample(TouchDriver::kPenUp);
      pen_.down = false;
      sampler_.clear();
      break;
  }
  return "";
}

void Hands::sample_held() {
  if (!pen_.down) return;
  // At the backlog limit only the move is dropped; the deadline is still armed below, so samples
  // resume once the queue is read.
  if (m_.ts->pending() < kPenBacklog) sample(TouchDriver::kPenMove);
  // On the grid the press started; a real-time loop that woke late skips
  // the samples it missed rather than sending them in a burst.
  next_sample_ += kPenSampleNs;
  const int64_t now = m_.clock.now();
  // With next_sample_ at 20 ms and now at 47 ms, 27 / 10 + 1 = 3 periods are added, giving 50 ms,
  // always later than now.
  if (next_sample_ <= now) next_sample_ += ((now - next_sample_) / kPenSampleNs + 1) * kPenSampleNs;
  sampler_.at(next_sample_);
}

void Hands::ac_in(bool in) {
  m_.mcu->set_ac_in(in);
  m_.changes.bump();
}

void Hands::power_off(bool off) {
  m_.mcu->set_power_off(off);
  m_.changes.bump();
}

std::string Hands::battery(long reading) {
  // Checked before the cast, which would turn 32768 into -32768.
  if (reading < INT16_MIN || reading > INT16_MAX) return "the battery reading is 16 bits (-32768..32767)";
  m_.ts->set_battery(int16_t(reading));
  m_.changes.bump();
  return "";
}

std::string Hands::jack(long long word) {
  if (word < 0 || word > UINT32_MAX) return "the jack status is 32 bits unsigned (0..4294967295)";
  m_.jack->set_status(uint32_t(word));
  m_.changes.bump();
  return "";
}

}  // namespace vboard
