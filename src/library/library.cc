// The C library (tovalen-vision.h): its calls are the cut-out of one picture
// (cutout/picture_cutout.h) and the batch's own reading of its options (cli/batch_arguments.h),
// with nothing of their C++ let across: every exception becomes a failed result.

#include "tovalen-vision.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/batch_arguments.h"
#include "cutout/picture_cutout.h"

#ifndef TOVALEN_VERSION
#error "the build names the version"
#endif

// Carries a picture from a C caller to a result it owns. The two cut-out calls wrap a path, or a
// copy of the bytes, in a CutoutPicture; cutOut runs it with the caller's options or the defaults
// and fills a tovalen_result. The result's accessors go by whether `failure` is set. The cutter is
// a token that startCutouts succeeded: the cut-out calls only test it for null. Cutters, options
// and results are allocated here and must go back through their own free calls.
struct tovalen_cutter {
  int unused = 0;
};

// `refusal` holds the text of the last refused setter; a setter that succeeds later does not clear
// it.
struct tovalen_options {
  CutoutOptions options;
  std::string refusal;
};

// `mediaType` and `report` are filled only once the cut-out has succeeded, so on failure their
// accessors return "" without testing `failure`.
struct tovalen_result {
  std::optional<Failure> failure;
  Cutout cutout;
  std::string mediaType;
  std::string report;
};

namespace {

// Allocates without throwing, so a null return is how the C caller learns that not even the result
// could be made.
tovalen_result* failedWith(Failure failure) {
  auto* result = new (std::nothrow) tovalen_result;
  if (result) result->failure = std::move(failure);
  return result;
}

tovalen_result* noMemory() {
  return failedWith(Failure{kStatusFailed, kReadFailed + "not enough memory to cut out the picture",
                            FailureCause::OutOfMemory});
}

// A cut-out asked of no cutter: the models were never loaded for it.
tovalen_result* withoutCutter() {
  return failedWith(Failure{kStatusFailed, "no cutter: make one with tovalen_cutter_new",
                            FailureCause::Internal});
}

// Both cut-out calls end here. The unique_ptr frees a half-filled result if a step throws;
// release() hands it to the caller only at the end.
tovalen_result* cutOut(CutoutPicture picture, const tovalen_options* options) {
  try {
    auto result = std::make_unique<tovalen_result>();
    const CutoutOptions defaults;
    const CutoutOptions& chosen = options ? options->options : defaults;
    // The form is checked as a whole before the picture is worked on; a refusal here skips
    // cutOutPicture and becomes the result's failure.
    result->failure = checkForm(chosen.form, "");
    if (!result->failure)
      result->failure = cutOutPicture(std::move(picture), chosen, &result->cutout);
    if (!result->failure) {
      const Placement& p = result->cutout.placement;
      result->report = reportLine(p.w, p.h, p.x, p.y);
      result->report.pop_back();  // the line feed
      result->mediaType = mediaTypeOf(chosen.form);
    }
    return result.release();
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class: in the other order, running out of memory
    // would be reported as Internal.
    return noMemory();
  } catch (const std::exception& e) {
    return failedWith(Failure{kStatusFailed, std::string("the cut-out failed: ") + e.what(),
                              FailureCause::Internal});
  }
}

// A setter's refusal kept for tovalen_options_refusal.
int refuse(tovalen_options* options, const std::string& why) {
  // Copying the reason can itself run out of memory; the setter then still returns -1, with an
  // empty refusal.
  try {
    options->refusal = why;
  } catch (const std::bad_alloc&) {
    options->refusal.clear();
  }
  return -1;
}

}  // namespace

extern "C" {

const char* tovalen_version(void) { return TOVALEN_VERSION; }

tovalen_cutter* tovalen_cutter_new(tovalen_result** failure) {
  // Cleared first, so that after a success the caller never reads a stale pointer.
  if (failure) *failure = nullptr;
  try {
    if (std::optional<Failure> refused = startCutouts()) {
      if (failure) *failure = failedWith(std::move(*refused));
      return nullptr;
    }
    // The throwing form of new, so that a failed allocation reaches the handler below and gets a
    // result that explains it.
    return new tovalen_cutter;
  } catch (const std::bad_alloc&) {
    if (failure) *failure = noMemory();
  } catch (const std::exception& e) {
    if (failure) {
      *failure = failedWith(Failure{kStatusFailed, std::string("the cutter failed: ") + e.what(),
                                    FailureCause::Internal});
    }
  }
  return nullptr;
}

// Frees the handle alone; nothing that startCutouts set up is undone.
void tovalen_cutter_free(tovalen_cutter* cutter) { delete cutter; }

tovalen_options* tovalen_options_new(void) { return new (std::nothrow) tovalen_options; }

void tovalen_options_free(tovalen_options* options) { delete options; }

void tovalen_options_set_crop(tovalen_options* options, int on) { options->options.crop = on != 0; }

int tovalen_options_set_point(tovalen_options* options, double x, double y) {
  // Written as a negated range test so that NaN is refused too: its comparisons are all false. 0
  // and 1 pass, 1.01 does not.
  if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) {
    return refuse(options, "point needs x and y with each from 0 to 1");
  }
  options->options.point = NormalisedPoint{x, y};
  return 0;
}

void tovalen_options_clear_point(tovalen_options* options) { options->options.point.reset(); }

int tovalen_options_set_format(tovalen_options* options, const char* format) {
  try {
    const std::string name = format ? format : "";
    // Read into a copy and stored only on success, so a refused name leaves the earlier form
    // whole.
    platform::ImageFileOptions form = options->options.form;
    if (auto failure =
            readFormValue(FormOption::Format, "format", name, format != nullptr, &form)) {
      return refuse(options, failure->message);
    }
    options->options.form = form;
    return 0;
  } catch (const std::bad_alloc&) {
    return refuse(options, "");
  }
}

int tovalen_options_set_background(tovalen_options* options, const char* colour) {
  if (!colour) {
    options->options.form.background.reset();
    return 0;
  }
  try {
    platform::ImageFileOptions form = options->options.form;
    if (auto failure = readFormValue(FormOption::Background, "background", colour, true, &form)) {
      return refuse(options, failure->message);
    }
    options->options.form = form;
    return 0;
  } catch (const std::bad_alloc&) {
    return refuse(options, "");
  }
}

// Checks nothing against the other settings; the combined form is judged by checkForm at the
// cut-out.
void tovalen_options_set_mask(tovalen_options* options, int on) {
  options->options.form.alphaOnly = on != 0;
}

// The pointer is into the options: it holds until the next refused setter or the free.
const char* tovalen_options_refusal(const tovalen_options* options) {
  return options->refusal.c_str();
}

tovalen_result* tovalen_cut_out_file(tovalen_cutter* cutter, const char* path,
                                     const tovalen_options* options) {
  if (!cutter) return withoutCutter();
  try {
    // A null path is taken as an empty one. Building the string can throw before cutOut's own try
    // begins, hence the handler here.
    return cutOut(CutoutPicture{path ? path : "", nullptr}, options);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

tovalen_result* tovalen_cut_out_bytes(tovalen_cutter* cutter, const void* data, std::size_t size,
                                      const tovalen_options* options) {
  if (!cutter) return withoutCutter();
  try {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The picture shares ownership of this copy, so it does not depend on the caller's buffer.
    // Null data gives an empty picture whatever `size` says, with no arithmetic on a null pointer.
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(
        bytes, bytes == nullptr ? bytes : bytes + size);
    return cutOut(CutoutPicture{std::string(), std::move(copy)}, options);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

int tovalen_result_status(const tovalen_result* result) {
  return result->failure ? result->failure->status : 0;
}

tovalen_failure tovalen_result_failure(const tovalen_result* result) {
  if (!result->failure) return TOVALEN_SUCCESS;
  // With no default, compilers that warn on unhandled enumerators point out a cause added later;
  // until it is mapped, it comes out as TOVALEN_INTERNAL.
  switch (result->failure->cause) {
    case FailureCause::BadInput:
      return TOVALEN_BAD_INPUT;
    case FailureCause::PictureTooLarge:
      return TOVALEN_PICTURE_TOO_LARGE;
    case FailureCause::NoSubject:
      return TOVALEN_NO_SUBJECT;
    case FailureCause::NoSubjectAtPoint:
      return TOVALEN_NO_SUBJECT_AT_POINT;
    case FailureCause::OutOfMemory:
      return TOVALEN_OUT_OF_MEMORY;
    case FailureCause::Internal:
      break;
  }
  return TOVALEN_INTERNAL;
}

const char* tovalen_result_message(const tovalen_result* result) {
  return result->failure ? result->failure->message.c_str() : "";
}

const unsigned char* tovalen_result_data(const tovalen_result* result, std::size_t* size) {
  // Goes by `failure`, not by the buffer, so bytes left from a failed attempt are never handed
  // out.
  if (size) *size = result->failure ? 0 : result->cutout.encoded.size();
  return result->failure ? nullptr : result->cutout.encoded.data();
}

const char* tovalen_result_media_type(const tovalen_result* result) {
  return result->mediaType.c_str();
}

const char* tovalen_result_report(const tovalen_result* result) { return result->report.c_str(); }

void tovalen_result_placement(const tovalen_result* result, long long* w, long long* h,
                              long long* x, long long* y) {
  const bool made = !result->failure;
  const Placement& p = result->cutout.placement;
  if (w) *w = made ? p.w : 0;
  if (h) *h = made ? p.h : 0;
  if (x) *x = made ? p.x : 0;
  if (y) *y = made ? p.y : 0;
}

void tovalen_result_free(tovalen_result* result) { delete result; }

}  // extern "C"
