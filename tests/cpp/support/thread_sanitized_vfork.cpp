// The git runner starts its children with vfork, and ThreadSanitizer's runtime replaces vfork with a
// full fork. In a thread-sanitized test binary that copies the page tables of the whole process (its
// shadow memory included) for every git child, and the parent then takes a copy-on-write fault on each
// page it writes: most of the thread suite's time went there, growing with every test the process had run.
// The thread-sanitized test binary therefore defines vfork itself and hands the call straight to the C
// library's, so the engine starts its children exactly as it does in a build without the sanitizer. The
// child runs only the runner's uninstrumented, raw-system-call path until it execs, which the sanitizer
// has nothing to follow in.
//
// A tail jump: vfork returns twice on the caller's stack, so nothing may be pushed on it here.
#if defined(__SANITIZE_THREAD__) && defined(__x86_64__) && defined(__linux__)
asm(R"(
    .text
    .globl vfork
    .type vfork, @function
vfork:
    jmp __vfork@PLT
    .size vfork, .-vfork
)");
#endif
