/*
 * Stamps a macro out over a run of numbers, so that the program has the many
 * similar but not identical functions and table rows a real firmware has
 * (drivers, channels, commands) without writing each one by hand.
 *
 * REPEAT_10(M, 4) expands to M(40) M(41) ... M(49); REPEAT_100(M, 1) to
 * M(100) ... M(199). The numbers are pasted from digits, so a run never starts
 * with 0 (that would make an octal number). M gets a plain number, so its
 * body needs no parentheses around it.
 */
#ifndef THUMBPAIRS_REPEAT_H
#define THUMBPAIRS_REPEAT_H

#define REPEAT_10(M, h) M(h##0) M(h##1) M(h##2) M(h##3) M(h##4) M(h##5) M(h##6) M(h##7) M(h##8) M(h##9)
#define REPEAT_100(M, h)                                                                                     \
    REPEAT_10(M, h##0)                                                                                       \
    REPEAT_10(M, h##1)                                                                                       \
    REPEAT_10(M, h##2)                                                                                       \
    REPEAT_10(M, h##3)                                                                                       \
    REPEAT_10(M, h##4)                                                                                       \
    REPEAT_10(M, h##5)                                                                                       \
    REPEAT_10(M, h##6)                                                                                       \
    REPEAT_10(M, h##7)                                                                                       \
    REPEAT_10(M, h##8)                                                                                       \
    REPEAT_10(M, h##9)

/* A macro's value as a string literal. */
#define TEXT_OF(x) #x
#define VALUE_TEXT(x) TEXT_OF(x)

#endif
