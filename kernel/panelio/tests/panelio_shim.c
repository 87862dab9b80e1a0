/* The module source, unchanged, plus entry points for its unit tests. */
#include "../panelio.c"
#include "panelio_shim.h"

/* Hands the module's static ring and key state to the tests as plain integers. Apart from
   panelio_shim_has_block these work on the block behind p_key, so a file must be open first, and
   none takes key_device_lock. */
void panelio_shim_save(unsigned type, unsigned code)
{
	key_device_queue((u16)type, (u16)code);
}

int panelio_shim_load(unsigned *type, unsigned *code)
{
	struct key_device_msg msg;

	if (!key_device_msg_load(&msg))
		return 0;
	*type = msg.type;
	*code = msg.code;
	return 1;
}

void panelio_shim_key_check(unsigned mask, unsigned changed, unsigned down)
{
	key_check((u8)mask, (u8)changed, (u8)down);
}

void panelio_shim_set_modifier(int down)
{
	p_key->modifier_down = (u8)down;
}

int panelio_shim_has_block(void)
{
	return p_key != NULL;
}

unsigned panelio_shim_pending(void)
{
	/* The mask undoes the wrap: write 2 and read 4095 give 3. */
	return (p_key->write_index - p_key->read_index) & KEY_RING_MASK;
}

unsigned panelio_shim_read_index(void)
{
	return p_key->read_index;
}

unsigned panelio_shim_write_index(void)
{
	return p_key->write_index;
}
