// The freestanding runtime of the 16-bit DOS program: start-up (stack, zeroed data,
// the PSP's command tail, the Ctrl-Break and critical-error handlers), the heap in
// the program's own DOS memory block, far reads of DOS and BIOS memory, and the end
// of the process through DOS.  Only the DOS build compiles this file.
//
// Memory model: code in its own segment (at most 64 KB); constants, data, zeroed
// data, the stack and the heap share one 64 KB data segment, which DS, ES and SS all
// name, so that every pointer of the modules is a near offset in it.  The program
// starts with its data, stack and a small heap; the heap grows by resizing the
// program's DOS memory block until the data segment is full.  What grows with the
// BBS lives outside it, in far blocks (far_memory.h) that DOS hands out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::dosrt {

// The program's PSP and its data segment (DS = ES = SS).
uint16_t PspSegment();
uint16_t DataSegment();

// Reads of memory outside the data segment.
uint8_t PeekByte(uint16_t segment, uint16_t offset);
uint32_t PeekDword(uint16_t segment, uint16_t offset);

// Critical errors that DOS raised since the last call: the INT 24h handler fails
// (or, where DOS allows no "fail", ignores) the call and keeps the error code (DI's
// low byte).  Answers true and the code when one came, and forgets it.  One that
// the handler could only retry is not kept: the retried call answers for itself.
bool TakeCriticalError(uint8_t* code);
void ForgetCriticalError();
// Ctrl-Break: the BIOS called INT 1Bh or DOS called INT 23h; the handlers only note
// it, and the run ends at its next safe point.
bool BreakNoted();

// The heap: the highest offset it has used, and the paragraphs of the program's
// DOS memory block now (PSP to the end of the heap).
uint32_t HeapTop();
uint16_t BlockParagraphs();
// Gives the program's block all the memory its data segment can ever grow into (to
// the end of its 64 KB), so that blocks taken from the memory above cannot leave
// the heap too little room for its next growth.  False when DOS cannot give it.
bool KeepDataSegmentRoom();

[[noreturn]] void ExitToDos(uint8_t code);

}  // namespace qb::dosrt

// The program's entry, called once the runtime has set itself up, with the command
// tail as DOS passed it (at most 127 characters, no CR).  Answers the exit code.
extern "C" int QbMain(const char* commandTail);
