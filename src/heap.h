// The program's memory: buffers that end the run when memory runs out, and
// the heap set up for a run.
#ifndef LUFRAC_HEAP_H
#define LUFRAC_HEAP_H

#include <cstddef>

// Page-aligned allocation (freed with free) that ends the run abnormally when
// memory cannot be obtained.
void* ALLOC_OR_ABEND(size_t BYTES);

// Sets the heap up for a run: grown at once and offered in huge pages (see
// heap.cpp for why).  Costs nothing but that speed where refused.
void PREPARE_HEAP();

#endif
