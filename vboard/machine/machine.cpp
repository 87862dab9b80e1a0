/*
 * Builds a machine from its options, takes it down again and writes out what a run leaves. The
 * constructor connects log, clock, kernel and models, checks the options, fills the node table,
 * then loads panelio and feeds it any initial command bytes through that same table. Options it
 * cannot use end in an exception. The destructor goes the other way, closing open files before it
 * unloads the module.
 */
#include "vboard/machine.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vboard/chrdev.h"

VK_DECLARE_MODULE(panelio)

namespace vboard {

namespace {

TouchPanel::Map panel_map(const std::string& name) {
  if (name == "factory") return TouchPanel::factory();
  if (name == "wide") return TouchPanel::wide();
  throw std::invalid_argument("unknown panel: " + name);
}

}  // namespace

std::string format(const Outputs& o) {
  char line[64];
  std::snprintf(line, sizeof line, "led0=%d led1=%d led2=%d hostpower=%d", o.led[0], o.led[1], o.led[2],
                o.host_power);
  return line;
}

// Reads back what format() writes. All four fields must match or *o is left untouched; any nonzero
// number counts as on, so led0=2 reads as lit.
bool parse(const std::string& line, Outputs* o) {
  int l0, l1, l2, hp;
  if (std::sscanf(line.c_str(), "led0=%d led1=%d led2=%d hostpower=%d", &l0, &l1, &l2, &hp) != 4) return false;
  *o = Outputs{{l0 != 0, l1 != 0, l2 != 0}, hp != 0};
  return true;
}

// Members are built in the order the class declares them, whatever the order here. hands takes
// *this before the body has run, so its constructor may rely only on members declared above it,
// such as the clock.
Machine::Machine(const Options& o)
    : options(o),
      clock(o.clock, &log, o.timing),
      kernel(clock, log, &soc),
      touch_panel(panel_map(o.panel), o.noise, o.seed),
      fb(std::make_shared<Framebuffer>(o.bpp)),
      ts(std::make_shared<TouchDriver>(touch_panel)),
      jack(std::make_shared<JackDetector>()),
      video(std::make_shared<VideoDriver>()),
      mixer(std::make_shared<Mixer>()),
      mcu(std::make_shared<PowerMcu>(clock)),
      nodes(clock, log),
      pen(*ts, *fb),
      hands(*this) {
  log.publish_to(&changes);
  if (o.bpp != 16 && o.bpp != 32) throw std::invalid_argument("bpp must be 16 or 32");
  if (!pen.parse(o.pen)) throw std::invalid_argument("bad pen script: " + o.pen);
  if (!nodes.inject(o.faults)) throw std::invalid_argument("bad fault list: " + o.faults);
  // Setting the sandbox creates the directory, so it waits until the bpp, pen and fault checks
  // have passed.
  if (!o.sandbox.empty()) nodes.set_sandbox(o.sandbox);
  pen.set_shot_dir(o.out);
  // The board's nodes with a model of their own; those of modules come
  // with their module.
  for (const board::Node& n : board::kNodes)
    if (n.module.empty()) nodes.add(std::string(n.path), model_node(n.model), n.unit);
  // The module's init and the commands below reach the kernel through its
  // entry points, before anyone installs the machine.
  Installed<vkernel::Kernel> in(kernel);
  if (o.panelio) {
    if (kernel.load(vk_module_panelio()) != 0) throw std::runtime_error("panelio does not load");
    const board::Node& n = board::module_node("panelio");
    // The node must be in the table before apply_panelio_init, which opens it by path. Without
    // o.panelio the path is never added as a device.
    nodes.add(std::string(n.path), std::make_shared<ChrdevNode>(kernel, n.major, 0), n.unit);
    apply_panelio_init(o.panelio_init);
  }
  // Armed last, so the allocations made while loading the module and applying its commands are not
  // counted; 0 leaves it off.
  if (o.kmalloc_fail) kernel.memory().fail_next(o.kmalloc_fail);
}

std::shared_ptr<Device> Machine::model_node(board::Model model) const {
  switch (model) {
    case board::Model::kFramebuffer: return fb->node();
    case board::Model::kTouch: return ts->node();
    case board::Model::kJack: return jack->node();
    case board::Model::kVideo: return video->node();
    case board::Model::kMixer: return mixer->node();
    case board::Model::kPowerMcu: return mcu->node();
    case board::Model::kChrdev:
    case board::Model::kEvdev: break;
  }
  // The constructor asks only for nodes that name no module, so kChrdev or kEvdev arriving here
  // means the board description is inconsistent.
  throw std::logic_error("a module's node has no model of the machine's own");
}

Machine::~Machine() {
  // Close what the program left open before the module goes away.
  Installed<vkernel::Kernel> in(kernel);
  nodes.close_all();
  // The module is absent when the machine was built with panelio off.
  if (kernel.loaded(vk_module_panelio())) kernel.unload(vk_module_panelio());
}

// The outputs as an earlier process left them: the bytes go through the
// module like any command, and the record starts after them.
void Machine::apply_panelio_init(const std::string& bytes) {
  if (bytes.empty()) return;
  int fd = nodes.open("/dev/panelio", O_RDWR | O_NONBLOCK);
  std::istringstream in(bytes);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    // Base 0 takes hex, decimal or octal, so "0x88,17" becomes two one-byte writes, 0x88 and then
    // 0x11.
    unsigned long b = std::strtoul(item.c_str(), &end, 0);
    // The empty check is needed because strtoul gives 0 for an empty item, which would otherwise
    // pass as a command in "0x88,,0x11".
    if (item.empty() || *end || b > 0xFF) throw std::invalid_argument("bad panelio command: " + item);
    uint8_t byte = uint8_t(b);
    nodes.write(fd, &byte, 1);
  }
  nodes.close(fd);
  // Comes after the close so that the open, the writes and the close all vanish from the record.
  log.clear();
}

Outputs Machine::outputs() const { return Outputs{{soc.led(0), soc.led(1), soc.led(2)}, soc.host_power()}; }

void Machine::report() const {
  // Without an output directory nothing is written. A directory that is named must already exist,
  // as ofstream does not create one.
  if (options.out.empty()) return;
  std::ofstream json(options.out + "/events.jsonl");
  std::ofstream text(options.out + "/events.txt");
  for (const Event& e : log.events()) {
    json << to_json(e) << '\n';
    text << format(e) << '\n';
  }
  std::ofstream(options.out + "/outputs.txt") << format(outputs()) << '\n';
  std::ofstream(options.out + "/kernel.log") << kernel.log();
  fb->screenshot(options.out + "/screen.png");
}

Machine* installed() { return Installed<Machine>::get(); }

}  // namespace vboard
