/* The unit tests' window into panelio's static ring and classification. */
#ifndef PANELIO_SHIM_H
#define PANELIO_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Queue {type, code} as the scan does (bit 7 added while the modifier is down). */
void panelio_shim_save(unsigned type, unsigned code);
/* Take the oldest record; 1 if there was one, else 0 with *type, *code untouched. */
int panelio_shim_load(unsigned *type, unsigned *code);
void panelio_shim_key_check(unsigned mask, unsigned changed, unsigned down);
void panelio_shim_set_modifier(int down);
int panelio_shim_has_block(void);
unsigned panelio_shim_pending(void);
unsigned panelio_shim_read_index(void);
unsigned panelio_shim_write_index(void);

#ifdef __cplusplus
}
#endif

#endif
