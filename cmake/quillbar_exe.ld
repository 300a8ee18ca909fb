/* QUILLBAR.EXE: an MZ header without relocations, the code segment (offsets from
   0), then the data segment (offsets from 0 again): constants and initialised data
   in the file; zeroed data, the stack and the heap after it in memory.  The start-up
   code finds the data segment in SS, which the header sets.  The header asks for
   the start's memory at least and for more than DOS has at most, so that DOS
   loads the program into its largest free block; the start-up code gives back
   all of it beyond the start's memory. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

STACK_BYTES = 8K;  /* the deepest run measured takes about 3 KB */

SECTIONS
{
  .header 0 : AT(0)
  {
    SHORT(0x5A4D)                                   /* "MZ" */
    SHORT(__file_size % 512)                        /* bytes in the last page */
    SHORT((__file_size + 511) / 512)                /* pages */
    SHORT(0)                                        /* relocations */
    SHORT(2)                                        /* header paragraphs */
    SHORT((__heap_start - __data_size) / 16)        /* memory beyond the image */
    SHORT(0xFFFF)                                   /* the largest block DOS has */
    SHORT(__text_size / 16)                         /* SS: the data segment */
    SHORT(__stack_top)                              /* SP */
    SHORT(0)                                        /* checksum */
    SHORT(_start)                                   /* IP */
    SHORT(0)                                        /* CS */
    SHORT(0x1C)                                     /* relocation table */
    SHORT(0)                                        /* overlay */
    LONG(0)
  }

  .text 0 : AT(32)
  {
    *(.startup)
    *(.text .text.*)
    . = ALIGN(16);
  }
  __text_size = SIZEOF(.text);

  .data 0 : AT(32 + __text_size)
  {
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(.init_array .init_array.* .ctors .ctors.*))
    __init_array_end = .;
    . = ALIGN(16);
  }
  __data_size = SIZEOF(.data);
  __file_size = 32 + __text_size + __data_size;

  .bss __data_size (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  __stack_top = __bss_end + STACK_BYTES;
  __heap_start = __stack_top;

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*) }
}

ASSERT(__text_size <= 0x10000, "the code does not fit one 64 KB segment")
ASSERT(__heap_start <= 0xF000, "data and stack leave less than 4 KB of the data segment for the heap")
