/* tovalen-vision: the foreground subject of a photo cut out, as a C library.
 *
 * The same cut-out as the tovalen-vision tool and its batch program, in a program of your own:
 * make a cutter once (the models are checked and loaded then), cut out as many pictures as you
 * like, from files or from encoded bytes in memory, and get each result as the encoded file in
 * memory (PNG, WebP or JPEG, as the batch writes them) with the tool's report line, or the
 * status and message the tool would have ended with.
 *
 *     tovalen_result* failure = NULL;
 *     tovalen_cutter* cutter = tovalen_cutter_new(&failure);
 *     if (!cutter) { fprintf(stderr, "%s\n", tovalen_result_message(failure)); ... }
 *     tovalen_options* options = tovalen_options_new();
 *     tovalen_options_set_crop(options, 1);
 *     tovalen_result* cut = tovalen_cut_out_file(cutter, "photo.jpg", options);
 *     if (tovalen_result_status(cut) == 0) {
 *       size_t size = 0;
 *       const unsigned char* png = tovalen_result_data(cut, &size);
 *       ... write size bytes of png; tovalen_result_report(cut) is {"w":..,"h":..,"x":..,"y":..}
 *     }
 *     tovalen_result_free(cut);
 *
 * Threads: a cutter may be used from any number of threads at once, and so may several
 * cutters; each picture is decoded and encoded on the thread that asks for it, the network runs
 * one picture at a time with all the process's CPUs, and the pictures in flight are held to a
 * bound on their pixels. Options and results belong to one thread at a time (or are only read).
 *
 * The process: the models, once loaded, stay loaded until the process ends, whatever the number
 * of cutters. The library starts libvips for itself (its untrusted loaders blocked, one worker,
 * no operation cache) and takes GLib's log messages, which it keeps from standard error; a
 * program that set its own GLib log writer before cannot use it. While a picture is decoded,
 * the process's descriptor 2 points at /dev/null (some codec libraries print there), so that
 * what other threads write to standard error meanwhile is lost. Unlike the tool, the library
 * leaves the process's environment as it is, so the variables of the libraries under it
 * (oneDNN's, libvips', OpenMP's) apply.
 *
 * Link with: cc ... $(pkg-config --cflags --libs tovalen-vision)
 */
#ifndef TOVALEN_VISION_H
#define TOVALEN_VISION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVALEN_VISION_VERSION_MAJOR 0
#define TOVALEN_VISION_VERSION_MINOR 1
#define TOVALEN_VISION_VERSION_PATCH 0

/* The library's version, such as "0.1.0". */
const char* tovalen_version(void);

typedef struct tovalen_cutter tovalen_cutter;
typedef struct tovalen_options tovalen_options;
typedef struct tovalen_result tovalen_result;

/* What a failed cut-out ran into, finer than its status. */
typedef enum tovalen_failure {
  TOVALEN_SUCCESS = 0,
  TOVALEN_BAD_INPUT = 1,           /* the picture cannot be read (or a bad option) */
  TOVALEN_PICTURE_TOO_LARGE = 2,   /* refused from its header for its size */
  TOVALEN_NO_SUBJECT = 3,          /* status 2 */
  TOVALEN_NO_SUBJECT_AT_POINT = 4, /* status 3 */
  TOVALEN_OUT_OF_MEMORY = 5,
  TOVALEN_INTERNAL = 6 /* a model missing or damaged, a result not encoded */
} tovalen_failure;

/* Makes a cutter: checks the installed models (the foreground model and the detectors' four
 * files) and loads the foreground model, for every cut-out after (the detectors, which serve a
 * point alone, load with the first cut-out that names one, and are kept too). NULL when they
 * cannot be had; then, when `failure` is not NULL, *failure is set to a result that says why
 * (status 4 when a model file is missing or has the wrong size, with the batch's message naming
 * it and what installs it: "the segmentation model is not installed: PATH is missing (...)";
 * status 1 and the reason when the foreground model cannot be loaded), to be freed with
 * tovalen_result_free. */
tovalen_cutter* tovalen_cutter_new(tovalen_result** failure);
void tovalen_cutter_free(tovalen_cutter* cutter);

/* The options of a cut-out, made with the tool's defaults: the whole frame, every subject,
 * the tool's PNG. NULL when memory runs out. */
tovalen_options* tovalen_options_new(void);
void tovalen_options_free(tovalen_options* options);

/* Nonzero: crop to the visible subject (the tool's --crop). */
void tovalen_options_set_crop(tovalen_options* options, int crop);
/* Only the subject under the point (the tool's --point): x and y from 0 to 1 across the width
 * and down the height. 0, or -1 when either is outside 0 to 1 (the options then unchanged). */
int tovalen_options_set_point(tovalen_options* options, double x, double y);
void tovalen_options_clear_point(tovalen_options* options);
/* The batch's --format: "png", "webp" or "jpeg" ("jpg" too), in any case. 0, or -1 when the
 * name is refused. */
int tovalen_options_set_format(tovalen_options* options, const char* format);
/* The batch's --background: "#rrggbb", "#rgb" or a CSS colour name such as "white", in any
 * case; NULL for none. 0, or -1 when it is refused. */
int tovalen_options_set_background(tovalen_options* options, const char* colour);
/* Nonzero: the subject's alpha alone, as a grey PNG (the batch's --mask). */
void tovalen_options_set_mask(tovalen_options* options, int mask);
/* Why the last setter that returned -1 refused its value, as the batch says it ("" when none
 * did). */
const char* tovalen_options_refusal(const tovalen_options* options);

/* Cuts out the picture file at `path`, or the `size` bytes at `data` that a picture file would
 * hold (only read during the call), with `options` (NULL: the defaults), through a cutter from
 * tovalen_cutter_new. Returns the result, to be freed with tovalen_result_free: check its
 * status. NULL only when memory runs out. The options' setters take options from
 * tovalen_options_new, never NULL. */
tovalen_result* tovalen_cut_out_file(tovalen_cutter* cutter, const char* path,
                                     const tovalen_options* options);
tovalen_result* tovalen_cut_out_bytes(tovalen_cutter* cutter, const void* data, size_t size,
                                      const tovalen_options* options);

/* 0 when the cut-out was made; else the tool's exit status for it (1, 2, 3 or 4). */
int tovalen_result_status(const tovalen_result* result);
tovalen_failure tovalen_result_failure(const tovalen_result* result);
/* "" on success; else the tool's message line, without its line feed. */
const char* tovalen_result_message(const tovalen_result* result);
/* The encoded cut-out (NULL and 0 on failure): the bytes the tool or the batch writes to its
 * file, valid until the result is freed. */
const unsigned char* tovalen_result_data(const tovalen_result* result, size_t* size);
/* "image/png", "image/webp" or "image/jpeg" ("" on failure). */
const char* tovalen_result_media_type(const tovalen_result* result);
/* The tool's report line, {"w":W,"h":H,"x":X,"y":Y}, without its line feed ("" on failure). */
const char* tovalen_result_report(const tovalen_result* result);
/* The same four numbers: the written picture's size and its left column and top row in the
 * photo (all 0 on failure). Any pointer may be NULL. */
void tovalen_result_placement(const tovalen_result* result, long long* w, long long* h,
                              long long* x, long long* y);
void tovalen_result_free(tovalen_result* result);

#ifdef __cplusplus
}
#endif

#endif /* TOVALEN_VISION_H */
