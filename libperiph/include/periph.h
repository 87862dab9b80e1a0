/*
 * libperiph: the device library the applications drive the hardware with.
 *
 * One family of functions per device driver, each with an Init, its
 * operations and a Close. Every function returns 0 (or a non-negative
 * value) on success and -1 on failure; values come back through pointers
 * to int, written only on success. Each family keeps the descriptor of its
 * node in an exported global, -1 while the family is not open.
 *
 * The library starts no threads and takes no locks: callers serialise the
 * calls that touch one family. All state is per process.
 *
 * Usable from C (C90 on) and from C++; everything here has C linkage.
 */
#ifndef LIBPERIPH_PERIPH_H
#define LIBPERIPH_PERIPH_H

#if defined(__GNUC__)
#define PERIPH_API __attribute__((visibility("default")))
#else
#define PERIPH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Core: model code, version, power commands ------------------------ */

/* Model code choosing the audio and power behaviour: 0 until
 * libperiph_init, then 3. 1 is Orvo, 3 Pelo, 2 Orvo audio with Pelo
 * power-off; any other value refuses the audio and power functions. */
extern PERIPH_API int target;

PERIPH_API int libperiph_init(void);            /* stores gettarget() in target and returns it */
PERIPH_API const char* libperiph_version(void); /* "0.3"; not to be freed */
PERIPH_API int gettarget(void);                 /* the library's own model code, 3 */

/* -1 when target has no such command; otherwise the command is run and the
 * call waits for the power to go, never returning. */
PERIPH_API int poweroff(void);
/* This is the library's reboot, not the C library's reboot(2) wrapper of
 * <sys/reboot.h>: the two cannot be declared in one translation unit. */
PERIPH_API int reboot(void);

/* Model variants. The first three do not return; pelo_reboot does nothing. */
PERIPH_API void orvo_poweroff(void);
PERIPH_API void pelo_poweroff(void);
PERIPH_API void orvo_reboot(void);
PERIPH_API void pelo_reboot(void);

/* ---- FH: display controller, request 0x46FF on a framebuffer node ----- */

extern PERIPH_API int FBDrv;        /* descriptor of the node given to FHInit */
extern PERIPH_API int FBBrightness; /* last level FHSetLcdBacklight set, -1 before */

PERIPH_API int FHInit(const char* path);
PERIPH_API int FHSetLcdBacklight(unsigned int level); /* 0..100 */
PERIPH_API int FHGetLcdBacklight(int* level);         /* the level the driver reports */
PERIPH_API int FHSetBackcolor(int colour);
PERIPH_API int FHSetPosition(int x, int y);
PERIPH_API int FHSetPriority(int priority);
PERIPH_API int FHSetFormat(int format, int colour_order, int pixel_order);
PERIPH_API int FHSetBPP(int bpp); /* 16, 24 or 32 */
PERIPH_API int FHSetWinSize(int width, int height);
PERIPH_API int FHEnable(int on);
PERIPH_API int FHClose(void);

/* ---- KH: three LEDs and host power through /dev/panelio --------------- */

extern PERIPH_API int Panelio;
/* The outputs as this process last commanded them: bits 0-2 LED 0-2, bit 3
 * host power. Never read back from the device. */
extern PERIPH_API int CurrentData;

PERIPH_API int KHInit(void);
PERIPH_API int KHWriteDrv(char cmd); /* one command byte; -1 unless the device took it */
PERIPH_API int KHSetLedStatus(int mask, int on);
PERIPH_API int KHGetLedStatus(int* leds);
PERIPH_API int KHSetHostPowerStatus(int on);
PERIPH_API int KHGetHostPowerStatus(int* on);
PERIPH_API int KHClose(void);

/* ---- TH: battery level through /dev/ts -------------------------------- */

extern PERIPH_API int TouchDrv;

PERIPH_API int THInit(void);
PERIPH_API int THGetBatteryStatus(int* level); /* 0..4 */
PERIPH_API int THClose(void);

/* ---- PH: power microcontroller on /dev/ttyS1 -------------------------- */

/* The C library's terminal settings; include <termios.h> to look inside
 * oldio and newio. */
struct termios;

extern PERIPH_API int ttyS1;            /* descriptor of /dev/ttyS1 */
/* The settings the first PHInit on a closed port found; PHClose puts them back. */
extern PERIPH_API struct termios oldio;
extern PERIPH_API struct termios newio; /* the settings PHInit applies: raw 9600 8N1 */
/* Receive window: the last six bytes received, the oldest at Queue[rx_sp];
 * rx_ep is one past the slot written last. */
extern PERIPH_API unsigned char Queue[6];
extern PERIPH_API int rx_sp;
extern PERIPH_API int rx_ep;
/* The states last reported, 1 or 0; -1 before the first report and while a
 * query of that state waits or after it failed. */
extern PERIPH_API int AcInFlag;
extern PERIPH_API int PowerOffFlag;
/* The request frames, AC-in query first, power-off query second. */
extern PERIPH_API const unsigned char CMD_AC_JACK_READ[12];

PERIPH_API int PHInit(void);
PERIPH_API void PHProtocolQ(unsigned char byte); /* the newest byte replaces the oldest */
PERIPH_API int PHProtocolCheck(void);            /* 1 when both markers are in place */
PERIPH_API int PHProtocolCatch(void);            /* 1 when the window's frame set a state */
/* Each waits up to six attempts for the microcontroller's answer. */
PERIPH_API int PHGetJackStatus(int* ac_in);      /* 1 AC adapter in, 0 not */
PERIPH_API int PHGetPowerStatus(int* power_off); /* 1 power-off reported, 0 not */
PERIPH_API int PHClose(void);

/* ---- DH: jack detector, /dev/detect_drv2 ------------------------------ */

extern PERIPH_API int DetectDrv;

PERIPH_API int DHInit(void); /* -1 while already open */
PERIPH_API int DHGetJackStatus(int* status); /* a failed request: -1 with status 0 */
PERIPH_API int DHClose(void);

/* ---- IH: video output and LCD panel, /dev/i2cdrv ---------------------- */

extern PERIPH_API int I2CDrv;

PERIPH_API int IHInit(void);
PERIPH_API int IHSetLcdPower(int on);
PERIPH_API int IHMoveFocus(int first, int second);
/* 0 is the LCD panel; 9, 10, 13 and 14 switch the panel off. Moves the
 * display window through the FH family when that is open. */
PERIPH_API int IHSetVideoMode(int mode);
PERIPH_API int IHGetVideoMode(int* mode);
PERIPH_API int IHGammaCorrection(int first, int second, int third);
PERIPH_API int IHClose(void);

/* ---- AH: audio codec through /dev/mixer ------------------------------- */

/* The AH operations choose the model variant by target: Orvo_ for 1 and 2,
 * Pelo_ for 3; any other code, 0 included, refuses with -1. Volume runs
 * from 0 (mute) to 40 (loudest); the path is 0 earphone, 1 speaker, 2
 * neither. A volume other than 0 needs a path chosen first. */

extern PERIPH_API int AudioDrv;    /* the mixer held by the Orvo variant, -1 when not open */
extern PERIPH_API int AudioPath;   /* 0, 1, 2, or 3 while no path has been chosen */
extern PERIPH_API int AudioVolume; /* last volume accepted, 0..40 */
/* Output attenuation step by volume (low 6 bits; 63 is the quietest). */
extern PERIPH_API const unsigned char VolumeTable[41];
/* DAC gain step by volume 0..9 (low 5 bits); from 9 up it is 8. */
extern PERIPH_API const unsigned char DAC_Volume[10];

PERIPH_API int AHInit(void);
PERIPH_API int AHSetVolume(int volume);
PERIPH_API int AHGetVolume(int *volume);
PERIPH_API int AHSetAudioPath(int path);
PERIPH_API int AHGetAudioPath(int *path);
PERIPH_API int AHClose(void); /* 0 and nothing done on Pelo, which holds nothing open */

/* Orvo: one descriptor of /dev/mixer from Orvo_AHInit to Orvo_AHClose;
 * prints nothing. A register access is two requests on that descriptor. */
PERIPH_API int Orvo_AHSetRegister(unsigned short reg, unsigned short value);
PERIPH_API int Orvo_AHGetRegister(unsigned short reg); /* 0..0xFFFF, or -1 */
PERIPH_API int Orvo_AHSetSpeaker(int on);              /* the low 16 bits count */
PERIPH_API int Orvo_AHInit(void);
PERIPH_API int Orvo_AHSetVolume(int volume);
PERIPH_API int Orvo_AHGetVolume(int *volume);
PERIPH_API int Orvo_AHSetAudioPath(int path);
PERIPH_API int Orvo_AHGetAudioPath(int *path);
PERIPH_API int Orvo_AHClose(void);

/* Pelo: every access opens /dev/mixer and closes it again; a failed
 * request prints a line naming the function on standard output. Init,
 * volume and path go on past failed accesses and then return -1; the path
 * and volume asked for are stored all the same. A path change refuses an
 * AudioVolume outside 0..40 before touching the codec. */
PERIPH_API int Pelo_AHSetRegister(unsigned short reg, unsigned short value);
PERIPH_API int Pelo_AHGetRegister(unsigned short reg); /* 0..0xFFFF, or -1 */
PERIPH_API int Pelo_AHSetSpeaker(int on);              /* the low 16 bits count */
PERIPH_API int Pelo_AHSetEarphone(int on);             /* the low 16 bits count */
PERIPH_API int Pelo_AHInit(void);
PERIPH_API int Pelo_AHSetVolume(int volume);
PERIPH_API int Pelo_AHGetVolume(int *volume);          /* always 0 */
PERIPH_API int Pelo_AHSetAudioPath(int path);
PERIPH_API int Pelo_AHGetAudioPath(int *path);         /* always 0 */

#ifdef __cplusplus
}
#endif

#endif /* LIBPERIPH_PERIPH_H */
