// Reading BBS files as a sysop's inspector must: every size, offset and link taken
// from the file is checked against what the file holds before it is used, so a
// damaged, truncated or hostile file gives findings, never a crash, a hang or a
// read outside the file.  Memory stays at a few bits per record (which records the
// tree and the free list reach, which way each level of a walk's path went) and a
// few thousand record numbers, however deep the tree.
#pragma once

#include "tools/inspect/file_kinds.h"
#include "tools/inspect/findings.h"
#include "tools/inspect/host_paths.h"
#include "tools/inspect/walks.h"
