// QBLOCK.COM: another node's hold on a header lock, for the tests under a real DOS
// with SHARE.  Started with H, a count in four hexadecimal digits and a file's
// path, it opens the file as the BBS's nodes do (read and write, deny none), locks
// its first 12 bytes and stays resident, watching INT 21h: each lock call (5C00h)
// of another program that DOS refuses with 33 is counted, with the BIOS tick count
// of the first and of the last refusal; once the count reaches the given one (never
// where it is 0000) the lock is let go, so that the next attempt is granted.
// Started with R, it lets the resident copy's lock go (if it still holds it) and
// writes what the copy counted to standard output: the refusals, the ticks of the
// first and of the last (three little-endian words).
//
// The lock is let go in the resident copy's name: SHARE holds a lock to the
// program that took it, so the current PSP is the copy's own for the call.
asm(R"(
  .section .com,"ax",@progbits
  .code16
  .globl com_start
com_start:
  jmp start

old21:
  .long 0
limit:
  .word 0
refusals:
  .word 0
first_tick:
  .word 0
last_tick:
  .word 0
handle:
  .word 0
held:
  .byte 0
own_psp:
  .word 0

# ---- Resident: the INT 21h watcher.
hook21:
  cmpw $0x5C00, %ax
  je lock_call
  cmpw $0xFB51, %ax
  je report_call
  ljmp *%cs:old21

# Another program's lock attempt: passed on to DOS; a refusal is counted.  The
# answer goes back with the flags DOS gave, interrupts enabled as the caller had
# them (an INT clears them for the handler).
lock_call:
  sti
  pushf
  lcall *%cs:old21
  jnc 2f
  cmpw $33, %ax
  jne 1f
  cmpb $0, %cs:held
  je 1f
  call count_refusal
1:
  stc
2:
  lret $2

count_refusal:
  pushw %ax
  pushw %ds
  xorw %ax, %ax
  movw %ax, %ds
  movw 0x46C, %ax
  popw %ds
  cmpw $0, %cs:refusals
  jne 3f
  movw %ax, %cs:first_tick
3:
  movw %ax, %cs:last_tick
  incw %cs:refusals
  movw %cs:refusals, %ax
  cmpw %ax, %cs:limit
  jne 4f
  call let_go
4:
  popw %ax
  ret

# The release from a later start: AX = 5142h and the counts in CX, DX, SI.
report_call:
  sti
  call let_go
  movw %cs:refusals, %cx
  movw %cs:first_tick, %dx
  movw %cs:last_tick, %si
  movw $0x5142, %ax
  iret

# Unlocks bytes 0 to 11 as the resident copy, then gives the caller its PSP back.
let_go:
  cmpb $0, %cs:held
  je 5f
  pusha
  movb $0, %cs:held
  movb $0x51, %ah
  pushf
  lcall *%cs:old21
  movw %bx, %bp
  movw %cs:own_psp, %bx
  movb $0x50, %ah
  pushf
  lcall *%cs:old21
  movw $0x5C01, %ax
  movw %cs:handle, %bx
  xorw %cx, %cx
  xorw %dx, %dx
  xorw %si, %si
  movw $12, %di
  pushf
  lcall *%cs:old21
  movw %bp, %bx
  movb $0x50, %ah
  pushf
  lcall *%cs:old21
  popa
5:
  ret
resident_end:

# ---- Transient: the start.
start:
  cld
  movw $0x81, %si
6:
  lodsb
  cmpb $0x20, %al
  je 6b
  cmpb $'R', %al
  je release
  cmpb $'H', %al
  jne fail
7:
  lodsb
  cmpb $0x20, %al
  je 7b
  decw %si
  xorw %bp, %bp
  movw $4, %cx
8:
  lodsb
  subb $0x30, %al
  cmpb $9, %al
  jbe 9f
  subb $7, %al
9:
  shlw $4, %bp
  xorb %ah, %ah
  orw %ax, %bp
  loop 8b
  movw %bp, limit
10:
  lodsb
  cmpb $0x20, %al
  je 10b
  leaw -1(%si), %dx
11:
  lodsb
  cmpb $0x20, %al
  ja 11b
  movb $0, -1(%si)
  movw $0x3D42, %ax
  int $0x21
  jc fail
  movw %ax, handle
  movw %ax, %bx
  movw $0x5C00, %ax
  xorw %cx, %cx
  xorw %dx, %dx
  xorw %si, %si
  movw $12, %di
  int $0x21
  jc fail
  movb $1, held
  movw %cs, own_psp
  movw $0x3521, %ax
  int $0x21
  movw %bx, old21
  movw %es, old21 + 2
  movw $hook21, %dx
  movw $0x2521, %ax
  int $0x21
  movw $resident_end + 15, %dx
  shrw $4, %dx
  movw $0x3100, %ax
  int $0x21

release:
  movw $0xFB51, %ax
  int $0x21
  cmpw $0x5142, %ax
  jne fail
  movw %cx, report
  movw %dx, report + 2
  movw %si, report + 4
  movb $0x40, %ah
  movw $1, %bx
  movw $6, %cx
  movw $report, %dx
  int $0x21
  movw $0x4C00, %ax
  int $0x21

fail:
  movw $0x4C01, %ax
  int $0x21

report:
  .space 6
)");
