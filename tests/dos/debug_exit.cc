// QBEXIT.COM: ends the virtual machine of the real-DOS tests at the end of their
// batch.  A byte written to port 0F4h is the machine's debug-exit device, which
// stops the emulator at once; where no such device answers, the program just ends.
asm(R"(
  .section .com,"ax",@progbits
  .code16
  .globl com_start
com_start:
  movw $0xF4, %dx
  xorb %al, %al
  outb %al, %dx
  movw $0x4C00, %ax
  int $0x21
)");
