/* A .COM program: one image loaded at offset 100h of its PSP's segment. */
OUTPUT_FORMAT(binary)
ENTRY(com_start)
SECTIONS
{
  .com 0x100 : { KEEP(*(.com)) }
  /DISCARD/ : { *(*) }
}
