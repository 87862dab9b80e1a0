// The LCD framebuffer. Its memory is a memfd so that the descriptor the code
// under test holds can be mapped for real, and the model sees every store
// through its own shared mapping of the same memory.
#include "vboard/fb.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "vboard/png.h"

namespace vboard {
namespace {

// The framebuffer requests carry no size bits: they are plain numbers on
// every architecture, so they are matched as such.
constexpr Request kGetVarInfo = 0x4600;  // FBIOGET_VSCREENINFO
constexpr Request kGetFixInfo = 0x4602;  // FBIOGET_FSCREENINFO

// An unlinked temporary file: shared, mappable memory where the kernel
// (older ones, qemu-user) has no memfd_create.
int unlinked_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vboard-fb0-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -errno;
  ::unlink(name.data());
  return fd;
}

// Every program that opens the node holds a writable descriptor of this
// memory, and one that resized it would end the next look at a page past
// the new end in SIGBUS, in the model and in every program drawing: the
// size is sealed, and so are the seals, as one against writing would keep
// later programs from mapping the screen. A temporary file cannot be
// sealed.
int make_memory(size_t size) {
  int fd = ::memfd_create("vboard-fb0", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  const bool sealable = fd >= 0;
  if (!sealable) fd = unlinked_file();
  if (fd < 0) return fd;
  if (::ftruncate(fd, off_t(size)) != 0 ||
      (sealable && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

void fill_var(const Framebuffer& fb, fb_var_screeninfo* v) {
  std::memset(v, 0, sizeof(*v));
  v->xres = v->xres_virtual = Framebuffer::kWidth;
  v->yres = v->yres_virtual = Framebuffer::kHeight;
  v->bits_per_pixel = uint32_t(fb.bpp());
  if (fb.bpp() == 16) {
    v->red = {11, 5, 0};
    v->green = {5, 6, 0};
    v->blue = {0, 5, 0};
  } else {
    v->red = {16, 8, 0};
    v->green = {8, 8, 0};
    v->blue = {0, 8, 0};
    v->transp = {24, 8, 0};
  }
  v->activate = FB_ACTIVATE_NOW;
  v->height = v->width = uint32_t(-1);  // physical size unknown
  v->vmode = FB_VMODE_NONINTERLACED;
}

void fill_fix(const Framebuffer& fb, fb_fix_screeninfo* f) {
  std::memset(f, 0, sizeof(*f));
  std::strncpy(f->id, "vboard-lcd", sizeof(f->id));
  f->smem_len = uint32_t(fb.size());
  f->type = FB_TYPE_PACKED_PIXELS;
  f->visual = FB_VISUAL_TRUECOLOR;
  f->line_length = uint32_t(fb.line_length());
}

}  // namespace

class Framebuffer::OpenFile : public File {
 public:
  explicit OpenFile(std::shared_ptr<Framebuffer> fb) : fb_(std::move(fb)) {}
  ~OpenFile() override {
    if (mapped_) --fb_->mappers_;
  }

  RequestTable requests() const override {
    static constexpr RequestRow kRows[] = {
        {kGetVarInfo, sizeof(fb_var_screeninfo), ioc::kRead,
         [](File& f, Request, void* arg) -> long {
           fill_var(*fb(f), static_cast<fb_var_screeninfo*>(arg));
           return 0;
         }},
        {kGetFixInfo, sizeof(fb_fix_screeninfo), ioc::kRead,
         [](File& f, Request, void* arg) -> long {
           fill_fix(*fb(f), static_cast<fb_fix_screeninfo*>(arg));
           return 0;
         }},
        // The controller answers a get-screen in the same record.
        {DisplayController::kRequest, DisplayController::kRecordSize, ioc::kRead | ioc::kWrite,
         [](File& f, Request, void* arg) { return fb(f)->control(arg); }},
    };
    return table_of(kRows);
  }

  static Framebuffer* fb(File& f) { return static_cast<OpenFile&>(f).fb_.get(); }

  // The caller's flags are kept: a private mapping really is private, so a
  // tool that asks for one draws where nobody sees it, as on the device.
  void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override {
    size_t size = fb_->size();
    if (offset < 0 || length == 0 || length > size || size_t(offset) > size - length) {
      *err = -EINVAL;
      return MAP_FAILED;
    }
    void* p = ::mmap(addr, length, prot, flags, fb_->memfd_, offset);
    if (p == MAP_FAILED) {
      *err = -errno;
    } else if (!mapped_) {
      mapped_ = true;
      ++fb_->mappers_;
    }
    return p;
  }

  int backing_fd() const override { return fb_->memfd_; }

 private:
  std::shared_ptr<Framebuffer> fb_;
  bool mapped_ = false;
};

Framebuffer::Framebuffer(int bpp) : bpp_(bpp) {
  if (bpp != 16 && bpp != 32) throw std::invalid_argument("vboard: framebuffer depth must be 16 or 32");
  memfd_ = make_memory(size());
  if (memfd_ < 0) throw std::system_error(-memfd_, std::generic_category(), "vboard: framebuffer memory");
  void* p = ::mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    ::close(memfd_);
    throw std::system_error(e, std::generic_category(), "vboard: framebuffer mapping");
  }
  mem_ = static_cast<uint8_t*>(p);
}

Framebuffer::~Framebuffer() {
  ::munmap(mem_, size());
  ::close(memfd_);
}

std::shared_ptr<Device> Framebuffer::node() {
  return std::make_shared<ModelNode<Framebuffer, OpenFile>>(shared_from_this());
}

uint32_t Framebuffer::pixel(int x, int y) const {
  if (x < 0 || x >= kWidth || y < 0 || y >= kHeight) throw std::out_of_range("vboard: pixel off screen");
  const uint8_t* p = mem_ + size_t(y) * line_length() + size_t(x) * size_t(bpp_ / 8);
  if (bpp_ == 32) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Framebuffer::rgb(int x, int y) const {
  uint32_t v = pixel(x, y);
  if (bpp_ == 32) return v & 0xffffff;
  // Widen each field by repeating its top bits, so full scale stays full.
  uint32_t r = (v >> 11) & 0x1f, g = (v >> 5) & 0x3f, b = v & 0x1f;
  r = (r << 3) | (r >> 2);
  g = (g << 2) | (g >> 4);
  b = (b << 3) | (b >> 2);
  return (r << 16) | (g << 8) | b;
}

bool Framebuffer::screenshot(const std::string& png_path) const {
  std::vector<uint8_t> rgb_rows(size_t(kWidth) * kHeight * 3);
  uint8_t* out = rgb_rows.data();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint32_t c = rgb(x, y);
      *out++ = uint8_t(c >> 16);
      *out++ = uint8_t(c >> 8);
      *out++ = uint8_t(c);
    }
  }
  return write_png(png_path, kWidth, kHeight, rgb_rows.data());
}

}  // namespace vboard
