#ifndef _VK_LINUX_INTERRUPT_H
#define _VK_LINUX_INTERRUPT_H

#include "asm/system.h"

#endif
