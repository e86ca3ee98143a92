/* The library where the segmentation service is missing (its models' place leads nowhere): no
 * cutter, and the failure the batch would end with, status 4 and the missing file named. In C,
 * as a C program uses it. */
#include <stdio.h>
#include <string.h>
#include <tovalen-vision.h>

int main(void) {
  tovalen_result* failure = NULL;
  tovalen_cutter* cutter = tovalen_cutter_new(&failure);
  if (cutter) {
    fprintf(stderr, "a cutter without models\n");
    return 1;
  }
  if (!failure || tovalen_result_status(failure) != 4 ||
      strcmp(tovalen_result_message(failure),
             "the segmentation model is not installed: /nonexistent/tovalen-vision/model.onnx is "
             "missing (nothing installs it)") != 0 ||
      tovalen_result_failure(failure) != TOVALEN_INTERNAL) {
    fprintf(stderr, "the failure is not the batch's: %d %s\n",
            failure ? tovalen_result_status(failure) : -1,
            failure ? tovalen_result_message(failure) : "(none)");
    return 1;
  }
  size_t size = 1;
  if (tovalen_result_data(failure, &size) != NULL || size != 0 ||
      strcmp(tovalen_result_report(failure), "") != 0) {
    fprintf(stderr, "a failure with a result\n");
    return 1;
  }
  tovalen_result_free(failure);
  return 0;
}
