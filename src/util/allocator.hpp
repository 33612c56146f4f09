// How the engine asks the C allocator to behave in the process that loads it.
#pragma once

namespace quarvel {

// Makes the allocator give freed small blocks back to its ordinary bins at once instead of keeping them in
// its fast lists. A parse of a large file frees millions of small blocks (its syntax tree); kept in the fast
// lists, they were all merged in one go by the next large allocation or free, a pause of a tenth to a fifth
// of a second that no stop could cut short (a cancelled request answered that much later). Merging them as
// they are freed spreads that work over the frees, and measured no slower. Called once, as the module loads.
void tune_allocator();

}  // namespace quarvel
