# Writes the S-record file INPUT as a C++ string constant into OUTPUT.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "// Generated from sum.s19 at build time.\nnamespace cfbdm::cli {\nextern const char demo_program_srec[];\nconst char demo_program_srec[] = R\"srec(${text})srec\";\n}\n")
