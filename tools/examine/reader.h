// Reading BBS files as a sysop's inspector must: every size, offset and link taken
// from the file is checked against what the file holds before it is used, so a
// damaged, truncated or hostile file gives findings, never a crash, a hang or a
// read outside the file.  Memory stays at a few bits per record (which records the
// tree and the free list reach, which way each level of a walk's path went) and a
// few thousand record numbers, however deep the tree.
#pragma once

#include "tools/examine/file_kinds.h"
#include "tools/examine/findings.h"
#include "tools/examine/host_paths.h"
#include "tools/examine/walks.h"
