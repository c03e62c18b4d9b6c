/* The shared library that carries MuPDF's archives whole: it needs one source of its own. */
int qzmu_shared_library_marker(void);
int qzmu_shared_library_marker(void) {
    return 1;
}
