// What a program that links the glue supplies, for the fuzz targets that link it without
// starting the stack.
