/* cutout PHOTO OUT.png: the foreground subject of PHOTO cut out into OUT.png, as
 * `tovalen-vision PHOTO OUT.png` would do it, with the report line printed on standard output.
 * On failure nothing is printed on standard output; the tool's message goes to standard error
 * and the program ends with the tool's status.
 *
 * Build it against the installed library:
 *     cc examples/c/cutout.c $(pkg-config --cflags --libs tovalen-vision) -o cutout
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <tovalen-vision.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PHOTO OUT.png\n", argv[0]);
    return 1;
  }
  tovalen_result* failure = NULL;
  tovalen_cutter* cutter = tovalen_cutter_new(&failure);
  if (!cutter) {
    int status = failure ? tovalen_result_status(failure) : 1;
    fprintf(stderr, "%s\n", failure ? tovalen_result_message(failure) : "out of memory");
    tovalen_result_free(failure);
    return status;
  }

  tovalen_result* cut = tovalen_cut_out_file(cutter, argv[1], NULL);
  int status = cut ? tovalen_result_status(cut) : 1;
  if (status != 0) {
    fprintf(stderr, "%s\n", cut ? tovalen_result_message(cut) : "out of memory");
  } else {
    size_t size = 0;
    const unsigned char* png = tovalen_result_data(cut, &size);
    FILE* out = fopen(argv[2], "wb");
    int written = out && fwrite(png, 1, size, out) == size;
    if (out && fclose(out) != 0) written = 0;
    if (!written) {
      fprintf(stderr, "couldn't write the result: %s: %s\n", strerror(errno), argv[2]);
      status = 1;
    } else {
      printf("%s\n", tovalen_result_report(cut));
    }
  }
  tovalen_result_free(cut);
  tovalen_cutter_free(cutter);
  return status;
}
