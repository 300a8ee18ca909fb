// QBHOLE.COM: makes a hole in low memory for the emulator tests.  Started with four
// hexadecimal digits, it cuts its own block to its code, takes a block of that many
// paragraphs and a small one right above it, gives the first back and stays
// resident (on a stack of its own, inside what it keeps): the hole lies between the resident
// program and the small block, which stays taken, so that a program loaded into the hole cannot
// grow its block.
asm(R"(
  .section .com,"ax",@progbits
  .code16
  .globl com_start
com_start:
  movw $stack_top, %sp
  cld
  movw $0x81, %si
1:
  lodsb
  cmpb $0x20, %al
  je 1b
  decw %si
  xorw %bp, %bp
  movw $4, %cx
2:
  lodsb
  subb $0x30, %al
  cmpb $9, %al
  jbe 3f
  subb $7, %al
3:
  shlw $4, %bp
  xorb %ah, %ah
  orw %ax, %bp
  loop 2b
  movw $com_end + 15, %bx
  shrw $4, %bx
  movb $0x4A, %ah
  int $0x21
  jc 4f
  movw %bp, %bx
  movb $0x48, %ah
  int $0x21
  jc 4f
  movw %ax, %di
  movw $0x10, %bx
  movb $0x48, %ah
  int $0x21
  jc 4f
  movw %di, %es
  movb $0x49, %ah
  int $0x21
  movw $com_end + 15, %dx
  shrw $4, %dx
  movw $0x3100, %ax
  int $0x21
4:
  movw $0x4C01, %ax
  int $0x21
  .space 256
stack_top:
com_end:
)");
