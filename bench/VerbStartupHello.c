/* The floor a C program pays to start, print a line and end, for the verb startup benchmark. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
