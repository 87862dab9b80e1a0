/*
 * Defines allocation flags: GFP_KERNEL includes __GFP_WAIT and may sleep, GFP_ATOMIC does not.
 */
#ifndef _VK_LINUX_GFP_H
#define _VK_LINUX_GFP_H

#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)

#endif
