// QBDEVICE.COM: a stand-in for the BBS's resident console interface, for the
// emulator tests.  Installed, it stays resident with INT 7Eh recording every call
// (AX, BX, CX, DX in order) and answering the query C7h with CX = 736Ch, AX =
// 1234h, BX = 5678h; it sets the vector of INT 79h to the marker 0000h:736Ch unless
// started with N.  It also records the characters written through INT 10h 0Eh.
// Started again with D (or V) it writes the resident copy's record of INT 7Eh calls
// (or of characters) to standard output, raw, and ends.  Started with M and four
// hexadecimal digits it stays resident in all of its memory block but that many
// paragraphs, which it leaves free.
asm(R"(
  .section .com,"ax",@progbits
  .code16
  .globl com_start
com_start:
  jmp install

log_count:
  .word 0
log:
  .space 64 * 8
video_count:
  .word 0
video:
  .space 2048
old10:
  .long 0

handler7e:
  cmpw $0xDD00, %ax
  je where
  pushw %ds
  pushw %si
  pushw %cs
  popw %ds
  movw log_count, %si
  cmpw $64, %si
  jae 1f
  shlw $3, %si
  addw $log, %si
  movw %ax, (%si)
  movw %bx, 2(%si)
  movw %cx, 4(%si)
  movw %dx, 6(%si)
  incw log_count
1:
  popw %si
  popw %ds
  cmpw $0x00C7, %ax
  jne 2f
  movw $0x736C, %cx
  movw $0x1234, %ax
  movw $0x5678, %bx
2:
  iret
where:
  pushw %cs
  popw %es
  iret

handler10:
  cmpb $0x0E, %ah
  jne 4f
  pushw %ds
  pushw %si
  pushw %cs
  popw %ds
  movw video_count, %si
  cmpw $2048, %si
  jae 5f
  movb %al, video(%si)
  incw video_count
5:
  popw %si
  popw %ds
4:
  ljmp *%cs:old10

install:
  cld
  movw $0x81, %si
6:
  lodsb
  cmpb $0x20, %al
  je 6b
  cmpb $'D', %al
  je dump_calls
  cmpb $'V', %al
  je dump_video
  cmpb $'M', %al
  je take_memory
  movb %al, %cl
  movw $0x3510, %ax
  int $0x21
  movw %bx, old10
  movw %es, old10 + 2
  movw $0x2510, %ax
  movw $handler10, %dx
  int $0x21
  movw $0x257E, %ax
  movw $handler7e, %dx
  int $0x21
  cmpb $'N', %cl
  je 7f
  pushw %ds
  xorw %ax, %ax
  movw %ax, %ds
  movw $0x736C, %dx
  movw $0x2579, %ax
  int $0x21
  popw %ds
7:
  movw $install, %dx
  addw $15, %dx
  shrw $4, %dx
  movw $0x3100, %ax
  int $0x21

take_memory:
  lodsb
  xorw %bx, %bx
  movw $4, %cx
9:
  lodsb
  subb $0x30, %al
  cmpb $9, %al
  jbe 10f
  subb $7, %al
10:
  shlw $4, %bx
  orb %al, %bl
  loop 9b
  movw 2, %dx
  movw %cs, %ax
  subw %ax, %dx
  subw %bx, %dx
  movw $0x3100, %ax
  int $0x21

dump_calls:
  movw $0xDD00, %ax
  int $0x7E
  pushw %es
  popw %ds
  movw log_count, %cx
  shlw $3, %cx
  movw $log, %dx
  jmp 8f
dump_video:
  movw $0xDD00, %ax
  int $0x7E
  pushw %es
  popw %ds
  movw video_count, %cx
  movw $video, %dx
8:
  movw $1, %bx
  movb $0x40, %ah
  int $0x21
  movw $0x4C00, %ax
  int $0x21
)");
