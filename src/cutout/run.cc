/*
 * Takes a picture through the steps of a cut-out: the handler decodes it and performs the request,
 * the subjects are chosen from the request's results, and their masked picture is measured and
 * written to a file or into memory. Each step returns a Failure with its status, message and
 * cause, or nullopt to go on; run() alone turns one into the end of the process. The observation
 * passed between the steps is borrowed from the request's results, so the request has to outlive
 * its use.
 */
#include "cutout/run.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cutout/subject_at_point.h"
#include "platform/segmentation/stages.h"
#include "platform/system.h"

namespace {

// What a failed platform call ran into: a picture that cannot be read is the caller's to
// mend; anything else that is not a matter of memory or of the picture's size is the
// program's.
FailureCause causeOf(const platform::Error& error) {
  // With no default, a compiler that warns about unhandled enumerators points here when an error
  // code is added; without a case of its own such a code counts as Internal.
  switch (error.code) {
    case platform::ErrorCode::InvalidImage:
      return FailureCause::BadInput;
    case platform::ErrorCode::ImageTooLarge:
      return FailureCause::PictureTooLarge;
    case platform::ErrorCode::OutOfMemory:
      return FailureCause::OutOfMemory;
    case platform::ErrorCode::Failed:
      break;
  }
  return FailureCause::Internal;
}

// The masked picture of the selection, measured, and the placement rectangle (the whole frame,
// or the subject's box with `cropToSubject`) written from its rows in the form `as` gives: to
// the file `to`, or into `encoded`.
std::optional<Failure> putSubject(const platform::InstanceMaskObservation& observation,
                                  const platform::IndexSet& selection, bool cropToSubject,
                                  const platform::ImageFileOptions& as, const platform::FileUrl* to,
                                  std::vector<std::uint8_t>* encoded, Placement* written) {
  platform::Error error;
  const platform::PixelBufferRef masked =
      observation.generateMaskedImageOfInstances(selection, &error);
  if (!masked) {
    return Failure{kStatusFailed, kCutOutFailed + error.localizedDescription, causeOf(error)};
  }

  std::optional<SubjectBounds> bounds;
  {
    // The block ends this Stage before the next one below is made, so the two don't overlap.
    const platform::Stage stage("bounds");
    bounds = subjectBounds(*masked);
  }
  // A selection with instances in it can still come out with alpha 0 everywhere. That ends as no
  // subject, with nothing written, and placement() never gets an empty box.
  if (!bounds) return Failure{kStatusNoSubject, kNoSubject, FailureCause::NoSubject};
  const Placement p = placement(*bounds, cropToSubject, static_cast<std::int64_t>(masked->width()),
                                static_cast<std::int64_t>(masked->height()));

  const platform::Stage stage("crop and PNG");
  // The casts to unsigned lose nothing: once there are bounds, x and y are at least 0, and w and h
  // at least 1.
  const platform::PixelRect part{static_cast<std::size_t>(p.x), static_cast<std::size_t>(p.y),
                                 static_cast<std::size_t>(p.w), static_cast<std::size_t>(p.h)};
  // A non-null `to` picks the file and leaves `encoded` unused; with `to` null, the bytes go to
  // `encoded`.
  const bool done = to ? platform::writeImageFile(*masked, part, *to, as, &error)
                       : platform::imageFileRepresentation(*masked, part, as, encoded, &error);
  if (!done) {
    // causeOf() is not used here: the picture was read long before, so a failure to write is never
    // put down to the caller's input. Lack of memory alone is kept apart from Internal.
    return Failure{kStatusFailed, kWriteFailed + error.localizedDescription,
                   error.code == platform::ErrorCode::OutOfMemory ? FailureCause::OutOfMemory
                                                                  : FailureCause::Internal};
  }
  *written = p;
  return std::nullopt;
}

}  // namespace

std::optional<Failure> readPicture(platform::ImageRequestHandler& handler,
                                   const std::function<void(std::uint64_t)>& accepted,
                                   bool forAPoint) {
  platform::Error error;
  if (!handler.preparePicture(&error, accepted, forAPoint)) {
    return Failure{kStatusFailed, kReadFailed + error.localizedDescription, causeOf(error)};
  }
  return std::nullopt;
}

std::optional<Failure> performSegmentation(platform::ImageRequestHandler& handler,
                                           platform::ForegroundInstanceMaskRequest& request,
                                           const std::optional<NormalisedPoint>& at) {
  // The point goes into the request before the perform, which is the step that makes use of it.
  if (at) request.setPointOfInterest(at->x, at->y);
  platform::Error error;
  // run() gets here without readPicture(), so an unreadable picture can first show itself in this
  // call; the message begins as it does there.
  if (!handler.performRequests({&request}, &error)) {
    return Failure{kStatusFailed, kReadFailed + error.localizedDescription, causeOf(error)};
  }
  return std::nullopt;
}

std::optional<Failure> chooseSubjects(const platform::ForegroundInstanceMaskRequest& request,
                                      const std::optional<NormalisedPoint>& at,
                                      const platform::InstanceMaskObservation** observation,
                                      platform::IndexSet* selection) {
  const auto& results = request.results();
  // Results that are absent and results that are empty both mean no subject; otherwise the first
  // observation alone is used.
  if (!results || results->empty()) {
    return Failure{kStatusNoSubject, kNoSubject, FailureCause::NoSubject};
  }
  *observation = results->front().get();

  *selection = (*observation)->allInstances();
  // Checked before the point, so a picture without instances ends with status 2 even when a point
  // was given; status 3 means there were instances, but none at the point.
  if (selection->count() == 0)
    return Failure{kStatusNoSubject, kNoSubject, FailureCause::NoSubject};
  if (at) {
    const std::optional<platform::IndexSet> one = instanceAtPoint(**observation, at->x, at->y);
    // By now the caller's observation and selection are already set, the latter to every instance,
    // so after a failure the caller must go by the returned value and not by them.
    if (!one) {
      return Failure{kStatusNoSubjectAtPoint, kNoSubjectAtPoint, FailureCause::NoSubjectAtPoint};
    }
    *selection = *one;
  }
  return std::nullopt;
}

std::optional<Failure> segmentPicture(platform::ImageRequestHandler& handler,
                                      platform::ForegroundInstanceMaskRequest& request,
                                      const std::optional<NormalisedPoint>& at,
                                      const platform::InstanceMaskObservation** observation,
                                      platform::IndexSet* selection) {
  // The order matters: chooseSubjects() reads the results that the perform leaves in the request.
  if (const auto failure = performSegmentation(handler, request, at)) return failure;
  return chooseSubjects(request, at, observation, selection);
}

std::optional<Failure> writeSubject(const platform::InstanceMaskObservation& observation,
                                    const platform::IndexSet& selection,
                                    const platform::FileUrl& to, bool cropToSubject,
                                    Placement* written, const platform::ImageFileOptions& as) {
  return putSubject(observation, selection, cropToSubject, as, &to, nullptr, written);
}

std::optional<Failure> encodeSubject(const platform::InstanceMaskObservation& observation,
                                     const platform::IndexSet& selection, bool cropToSubject,
                                     const platform::ImageFileOptions& as,
                                     std::vector<std::uint8_t>* encoded, Placement* written) {
  return putSubject(observation, selection, cropToSubject, as, nullptr, encoded, written);
}

void run() {
  platform::ImageRequestHandler handler(input, platform::RequestHandlerOptions{});
  platform::ForegroundInstanceMaskRequest request;

  const platform::InstanceMaskObservation* observation = nullptr;
  platform::IndexSet selection;
  // fail() does not return, so past this check observation is set and selection holds what is to
  // be cut out.
  if (const auto failure = segmentPicture(handler, request, point, &observation, &selection)) {
    fail(failure->status, failure->message);
  }
  Placement p{};
  if (const auto failure = writeSubject(*observation, selection, output, crop, &p)) {
    fail(failure->status, failure->message);
  }

  // The line is printed after the file is written, so whoever reads it knows that the cut-out is
  // complete. If printing fails, the program ends with status 1 although the file is already in
  // place.
  const std::string line = reportLine(p.w, p.h, p.x, p.y);
  if (!platform::standardOutputWrite(line.data(), line.size())) {
    fail(kStatusFailed, kWriteFailed + "standard output: " + std::strerror(errno));
  }
}
