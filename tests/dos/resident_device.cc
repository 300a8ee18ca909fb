// QBDEVICE.COM: the resident stand-in of the emulator tests, for what a DOS machine
// of a BBS may hold that the emulator does not: the BBS's resident console
// interface, a multitasker, SHARE, a critical error, a Ctrl-Break.
//
// Installed (no argument), it stays resident:
// - INT 7Eh records every call (AX, BX, CX, DX in order) and answers the query C7h
//   with CX = 736Ch, AX = 1234h, BX = 5678h; the vector of INT 79h gets the marker
//   0000h:736Ch unless started with N.  INT 10h 0Eh characters are recorded too.
// - INT 21h, 15h, 1Ah, 28h and 2Fh are watched; once armed (S below) every call
//   of INT 21h and 28h, INT 15h 1000h, INT 2Fh 1600h, 4680h and 1680h and every
//   raised INT 23h and 24h is logged, in 22-byte entries: interrupt, carry out, AX,
//   BX, CX, DX in, AX out, the BIOS tick count's low word at the call, the calls the
//   entry stands for (a call of INT 28h, 15h, 2Fh or INT 21h EE01h or 2C00h like
//   the one before it adds to that entry), the INT 1Ah readings (AH = 00h)
//   made since the entry before, CX and DX out.  The reading that reports midnight
//   has an entry of its own.  A log holds 2000 entries; more are counted lost.
//
// Started again with S and hexadecimal byte pairs it sets the resident copy's
// answers, clears its log and counters and arms it.  The bytes, in order (missing
// ones are 0):
//   0  system: 0 none; 1 DESQview; 2 DoubleDOS, visible partition; 3 DoubleDOS,
//      invisible; 4 Windows enhanced mode, 1680h supported; 5 the same, 1680h not
//      supported; 6 Windows standard mode; 7 an OS/2 1.x DOS box (DOS 10.00); 8 an
//      OS/2 2.x DOS box (DOS 20.10)
//   1  1: SHARE loaded (INT 21h 5Ch granted here; else DOS answers it)
//   2, 3  the first this many locks (AL = 00h) refused with this error
//   4, 5  the first this many unlocks (AL = 01h) refused with this error
//   6  at a chosen call: 0 nothing, 1 raise INT 24h, 2 raise INT 23h
//   7, 8, 9  the call: INT 21h function (AH), its ordinal from 1, the handle in BX
//      (FFh: any handle above 4)
//   10, 11  the INT 24h's AH flags and error code (DI); its answer is held to the
//      flags as DOS holds it: Fail where not allowed is Abort, Ignore where not
//      allowed is Fail (or Abort), Retry where not allowed is Fail (or Abort); a
//      retried call meets the error as many more times as byte 13 says, then goes
//      through; Abort ends the program with exit code ABh
//   12  the INT 1Ah reading (from 1) that reports midnight with AL = 01h (0: none)
//   13  the times a retried call meets the critical error again
// Started with L it disarms the resident copy and writes its log to standard
// output: the number of entries and of lost entries (words), then the entries.
// Started with D (or V) it writes the record of INT 7Eh calls (or of characters) to
// standard output, raw.  Started with M and four hexadecimal digits it stays
// resident in all of its memory block but that many paragraphs, which it leaves
// free, and watches nothing.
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
old21:
  .long 0
old15:
  .long 0
old1a:
  .long 0
old28:
  .long 0
old2f:
  .long 0

settings:
  .space 16
armed:
  .byte 0
busy:
  .byte 0
locks_left:
  .byte 0
unlocks_left:
  .byte 0
trigger_seen:
  .byte 0
retries:
  .byte 0
reads_total:
  .word 0
pending_reads:
  .word 0
entry:
  .word scratch_entry
r_int:
  .byte 0
r_ax:
  .word 0
r_bx:
  .word 0
r_cx:
  .word 0
r_dx:
  .word 0
action:
  .byte 0
call_entry:
  .word scratch_entry
scratch_entry:
  .space 22
calls_count:
  .word 0
calls_lost:
  .word 0
calls:
  .space 2000 * 22
calls_end:

# ---- The log.  new_entry: a call of interrupt r_int with r_ax..r_dx; entry points
# at its entry afterwards.  All registers are kept.
new_entry:
  pusha
  pushw %ds
  pushw %cs
  popw %ds
  cmpb $0x28, r_int
  je 1f
  cmpb $0x15, r_int
  je 1f
  cmpb $0x2F, r_int
  je 1f
  cmpb $0x21, r_int
  jne 3f
  cmpw $0xEE01, r_ax
  je 1f
  cmpw $0x2C00, r_ax
  jne 3f
1:
  movw calls_count, %ax
  orw %ax, %ax
  jz 3f
  movw entry, %bx
  movb r_int, %al
  cmpb %al, (%bx)
  jne 3f
  movw r_ax, %ax
  cmpw %ax, 2(%bx)
  jne 3f
  incw 14(%bx)
  movw pending_reads, %ax
  addw %ax, 16(%bx)
  movw $0, pending_reads
  jmp 9f
3:
  movw $scratch_entry, %bx
  movw calls_count, %ax
  cmpw $2000, %ax
  jb 4f
  incw calls_lost
  jmp 5f
4:
  movw $22, %cx
  mulw %cx
  movw %ax, %bx
  addw $calls, %bx
  incw calls_count
5:
  movb r_int, %al
  movb %al, (%bx)
  movb $0, 1(%bx)
  movw r_ax, %ax
  movw %ax, 2(%bx)
  movw r_bx, %ax
  movw %ax, 4(%bx)
  movw r_cx, %ax
  movw %ax, 6(%bx)
  movw r_dx, %ax
  movw %ax, 8(%bx)
  movw $0, 10(%bx)
  movw $0, 18(%bx)
  movw $0, 20(%bx)
  pushw %es
  movw $0x40, %ax
  movw %ax, %es
  movw %es:0x6C, %ax
  popw %es
  movw %ax, 12(%bx)
  movw $1, 14(%bx)
  movw pending_reads, %ax
  movw %ax, 16(%bx)
  movw $0, pending_reads
9:
  movw %bx, entry
  popw %ds
  popa
  ret

# Returns with lret 2 keep the flags of the answer and enable interrupts, as the
# caller had them.
# The answer of the call in the current entry: AX and the carry (flags on the stack
# top, as pushf left them).
set_out:
  pushw %bx
  pushw %bp
  movw %sp, %bp
  movw %cs:entry, %bx
  movw %ax, %cs:10(%bx)
  movw %cx, %cs:18(%bx)
  movw %dx, %cs:20(%bx)
  movw 6(%bp), %ax
  andb $1, %al
  movb %al, %cs:1(%bx)
  movw %cs:10(%bx), %ax
  popw %bp
  popw %bx
  ret

# ---- A critical error raised at a chosen call: sets action to 0 (go on with the
# call), 1 (fail it) or 2 (abort the program).
raise24:
  pusha
  pushw %ds
  pushw %es
  pushw %cs:r_ax
  movb $0, %cs:retries
10:
  movb %cs:settings + 10, %ah
  movb $2, %al
  movb %cs:settings + 11, %bl
  xorb %bh, %bh
  movw %bx, %di
  pushw %cs
  popw %bp
  movw $scratch_entry, %si
  movw %ax, %cs:r_ax
  int $0x24
  pushw %ax
  movb $0x24, %cs:r_int
  call new_entry
  popw %ax
  movw %cs:entry, %bx
  movb %al, %cs:10(%bx)
  movb %cs:settings + 10, %ah
  cmpb $3, %al
  je 13f
  cmpb $0, %al
  je 12f
  cmpb $1, %al
  je 11f
  jmp 15f
11:
  testb $0x10, %ah
  jz 13f
  incb %cs:retries
  movb %cs:settings + 13, %bl
  cmpb %bl, %cs:retries
  jbe 10b
  jmp 14f
12:
  testb $0x20, %ah
  jnz 14f
13:
  testb $0x08, %ah
  jz 15f
  movb $1, %cs:action
  jmp 16f
14:
  movb $0, %cs:action
  jmp 16f
15:
  movb $2, %cs:action
16:
  popw %cs:r_ax
  popw %es
  popw %ds
  popa
  ret

# ---- INT 21h.
handler21:
  cmpb $0, %cs:busy
  jne chain21
  cmpb $0, %cs:armed
  je chain21
  movb $1, %cs:busy
  movb $0x21, %cs:r_int
  movw %ax, %cs:r_ax
  movw %bx, %cs:r_bx
  movw %cx, %cs:r_cx
  movw %dx, %cs:r_dx
  call new_entry
  pushw %cs:entry
  popw %cs:call_entry
  movb $0, %cs:action
  # The chosen call: its function, its handle, its ordinal.
  cmpb $0, %cs:settings + 6
  je 30f
  cmpb %cs:settings + 7, %ah
  jne 30f
  cmpb $0xFF, %cs:settings + 9
  jne 20f
  cmpw $4, %bx
  jbe 30f
  jmp 21f
20:
  cmpb %cs:settings + 9, %bl
  jne 30f
  orb %bh, %bh
  jnz 30f
21:
  incb %cs:trigger_seen
  pushw %ax
  movb %cs:trigger_seen, %al
  cmpb %cs:settings + 8, %al
  popw %ax
  jne 30f
  cmpb $2, %cs:settings + 6
  movb $0, %cs:settings + 6
  je 22f
  call raise24
  jmp 30f
22:
  int $0x23
  movb $0x23, %cs:r_int
  call new_entry
30:
  cmpb $1, %cs:action
  jne 31f
  movw $0x53, %ax
  stc
  jmp answered21
31:
  cmpb $2, %cs:action
  jne 32f
  movb $0, %cs:busy
  movw $0x4CAB, %ax
  int $0x21
32:
  movw %cs:r_ax, %ax
  # The ends of a program, and the start of another, do not come back here.
  cmpb $0x4C, %ah
  je 33f
  cmpb $0x4B, %ah
  je 33f
  cmpb $0x31, %ah
  je 33f
  orb %ah, %ah
  jnz 34f
33:
  movb $0, %cs:busy
  jmp chain21
34:
  # The systems' own answers.
  cmpw $0x2B01, %ax
  jne 40f
  cmpb $1, %cs:settings
  jne 40f
  cmpw $0x4445, %cx
  jne 40f
  cmpw $0x5351, %dx
  jne 40f
  movw $0x2B00, %ax
  movw $0x0A02, %bx
  clc
  jmp answered21
40:
  cmpb $2, %cs:settings
  jb 43f
  cmpb $3, %cs:settings
  ja 43f
  cmpb $0xE4, %ah
  jne 41f
  movb %cs:settings, %al
  decb %al
  clc
  jmp answered21
41:
  cmpb $0xEA, %ah
  je 42f
  cmpw $0xEE01, %ax
  jne 43f
42:
  clc
  jmp answered21
43:
  cmpb $0x30, %ah
  jne 45f
  cmpb $7, %cs:settings
  jne 44f
  movw $0x000A, %ax
  xorw %bx, %bx
  xorw %cx, %cx
  clc
  jmp answered21
44:
  cmpb $8, %cs:settings
  jne 45f
  movw $0x0A14, %ax
  xorw %bx, %bx
  xorw %cx, %cx
  clc
  jmp answered21
45:
  cmpb $0x5C, %ah
  jne passed21
  cmpb $1, %cs:settings + 1
  jne passed21
  # AL 0 locks, 1 unlocks: each with its count of refusals left and its error.
  cmpb $1, %al
  ja 47f
  pushw %si
  movw %ax, %si
  andw $1, %si
  cmpb $0, %cs:locks_left(%si)
  je 46f
  decb %cs:locks_left(%si)
  shlw $1, %si
  movb %cs:settings + 3(%si), %al
  popw %si
  xorb %ah, %ah
  stc
  jmp answered21
46:
  popw %si
  jmp 48f
47:
  movw $1, %ax
  stc
  jmp answered21
48:
  xorw %ax, %ax
  clc
  jmp answered21
passed21:
  # As many resident programs do, DOS gets the flags of the tests above, not the
  # caller's, so a carry the program cleared need not reach DOS clear.
  pushf
  lcall *%cs:old21
answered21:
  pushw %cs:call_entry
  popw %cs:entry
  pushf
  call set_out
  popf
  movb $0, %cs:busy
  sti
  lret $2
chain21:
  ljmp *%cs:old21

# ---- INT 15h, 28h, 2Fh: the release calls and the multitasker tests.
handler15:
  cmpb $0, %cs:armed
  je 51f
  cmpw $0x1000, %ax
  jne 51f
  movb $0x15, %cs:r_int
  call log_plain
  cmpb $1, %cs:settings
  jne 51f
  iret
51:
  ljmp *%cs:old15

handler28:
  cmpb $0, %cs:armed
  je 52f
  movb $0x28, %cs:r_int
  call log_plain
52:
  ljmp *%cs:old28

handler2f:
  cmpb $0, %cs:armed
  je 59f
  cmpw $0x1600, %ax
  je 53f
  cmpw $0x4680, %ax
  je 53f
  cmpw $0x1680, %ax
  jne 59f
53:
  movb $0x2F, %cs:r_int
  call log_plain
  cmpw $0x1600, %ax
  jne 55f
  cmpb $4, %cs:settings
  je 54f
  cmpb $5, %cs:settings
  jne 58f
54:
  movw $0x0A03, %ax
  jmp 57f
55:
  cmpw $0x4680, %ax
  jne 56f
  cmpb $6, %cs:settings
  jne 58f
  xorw %ax, %ax
  jmp 57f
56:
  cmpb $4, %cs:settings
  jne 58f
  xorb %al, %al
57:
  pushf
  call set_out
  popf
  iret
58:
  pushf
  lcall *%cs:old2f
  pushf
  call set_out
  popf
  sti
  lret $2
59:
  ljmp *%cs:old2f

log_plain:
  movw %ax, %cs:r_ax
  movw %bx, %cs:r_bx
  movw %cx, %cs:r_cx
  movw %dx, %cs:r_dx
  call new_entry
  ret

# ---- INT 1Ah: readings are counted into the next entry; the chosen one reports
# midnight.
handler1a:
  cmpb $0, %cs:armed
  je 62f
  orb %ah, %ah
  jnz 62f
  incw %cs:pending_reads
  incw %cs:reads_total
  pushw %ax
  movb %cs:settings + 12, %al
  xorb %ah, %ah
  orw %ax, %ax
  jz 61f
  cmpw %cs:reads_total, %ax
  jne 61f
  popw %ax
  pushf
  lcall *%cs:old1a
  movb $1, %al
  movb $0x1A, %cs:r_int
  pushw %ax
  xorw %ax, %ax
  call log_plain
  popw %ax
  pushf
  call set_out
  popf
  sti
  lret $2
61:
  popw %ax
62:
  ljmp *%cs:old1a

# ---- INT 7Eh and INT 10h: the resident console interface and the screen.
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

# ---- The program's start.
hook:
  # AL: the interrupt; DI: where its old vector goes; DX: the new handler.
  pushw %ax
  movb $0x35, %ah
  int $0x21
  movw %bx, (%di)
  movw %es, 2(%di)
  popw %ax
  movb $0x25, %ah
  int $0x21
  ret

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
  cmpb $'S', %al
  je set_answers
  cmpb $'L', %al
  je dump_log
  movb %al, %cl
  movb $0x10, %al
  movw $old10, %di
  movw $handler10, %dx
  call hook
  movb $0x21, %al
  movw $old21, %di
  movw $handler21, %dx
  call hook
  movb $0x15, %al
  movw $old15, %di
  movw $handler15, %dx
  call hook
  movb $0x1A, %al
  movw $old1a, %di
  movw $handler1a, %dx
  call hook
  movb $0x28, %al
  movw $old28, %di
  movw $handler28, %dx
  call hook
  movb $0x2F, %al
  movw $old2f, %di
  movw $handler2f, %dx
  call hook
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

hexdigit:
  # AL: an ASCII hexadecimal digit in, its value out.
  subb $0x30, %al
  cmpb $9, %al
  jbe 1f
  subb $7, %al
1:
  ret

take_memory:
  lodsb
  xorw %bx, %bx
  movw $4, %cx
9:
  lodsb
  call hexdigit
  shlw $4, %bx
  orb %al, %bl
  loop 9b
  movw 2, %dx
  movw %cs, %ax
  subw %ax, %dx
  subw %bx, %dx
  movw $0x3100, %ax
  int $0x21

set_answers:
  movw $0xDD00, %ax
  int $0x7E
  movb $0, %es:armed
  movw $settings, %di
  movw $16, %cx
  xorb %al, %al
  rep stosb
  movw $settings, %di
  lodsb
71:
  lodsb
  cmpb $0x30, %al
  jb 72f
  call hexdigit
  movb %al, %bl
  shlb $4, %bl
  lodsb
  call hexdigit
  orb %bl, %al
  stosb
  cmpw $settings + 16, %di
  jb 71b
72:
  movb %es:settings + 2, %al
  movb %al, %es:locks_left
  movb %es:settings + 4, %al
  movb %al, %es:unlocks_left
  movb $0, %es:trigger_seen
  movb $0, %es:busy
  movw $0, %es:reads_total
  movw $0, %es:pending_reads
  movw $0, %es:calls_count
  movw $0, %es:calls_lost
  movw $scratch_entry, %es:entry
  movw $scratch_entry, %es:call_entry
  movb $1, %es:armed
  movw $0x4C00, %ax
  int $0x21

dump_log:
  movw $0xDD00, %ax
  int $0x7E
  movb $0, %es:armed
  pushw %es
  popw %ds
  movw calls_count, %ax
  movw $22, %cx
  mulw %cx
  addw $4, %ax
  movw %ax, %cx
  movw $calls_count, %dx
  jmp 8f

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
