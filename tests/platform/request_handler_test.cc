// The image request handler: nothing read until a request is performed, an unreadable file
// failing the perform, the picture kept in memory; with the installed models, a photo segmented
// and its observation carrying the people found on it, and no subject in a flat picture.

#include "platform/request_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixtures.h"
#include "platform/imaging/picture.h"
#include "platform/observation.h"
#include "platform/request.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/person_detector.h"
#include "support/needs_models.h"

namespace {

TEST(RequestHandler, ReadsNothingUntilARequestIsPerformed) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("later.jpg");
  // Made while the file does not exist yet, so a handler that opened it in its constructor could
  // not succeed later.
  platform::ImageRequestHandler handler(platform::fileUrlWithPath(path), {});
  EXPECT_FALSE(handler.picture());
  // The file appears only now, after the handler was made.
  fixtures::cat().write_to_file(path.c_str());
  platform::Error error;
  // An empty list of requests still loads the picture, which lets this test run without the
  // network.
  ASSERT_TRUE(handler.performRequests({}, &error)) << error.localizedDescription;
  ASSERT_TRUE(handler.picture());
  EXPECT_EQ(handler.picture()->width, 451u);
}

TEST(RequestHandler, AFileThatCannotBeReadFailsThePerform) {
  const fixtures::TempDir dir;
  const platform::FileUrl url = platform::fileUrlWithPath(dir.path("missing.jpg"));
  platform::ImageRequestHandler handler(url, {});
  platform::ForegroundInstanceMaskRequest request;
  platform::Error error;
  EXPECT_FALSE(handler.performRequests({&request}, &error));
  EXPECT_EQ(error.localizedDescription, "No such file or directory: " + url.path);
  // After a failed perform the results stay unset, which differs from the empty list given for a
  // picture with no subject.
  EXPECT_FALSE(request.results());
}

TEST(RequestHandler, KeepsThePictureInMemorySoTheFileMayBeReplaced) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("photo.png");
  fixtures::cat().write_to_file(path.c_str());
  platform::ImageRequestHandler handler(platform::fileUrlWithPath(path), {});
  platform::Error error;
  ASSERT_TRUE(handler.performRequests({}, &error));
  // Deleted after the perform, so the comparison can only use pixels already in memory. PNG is
  // lossless, hence a difference of exactly 0.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(fixtures::meanDifference(*handler.picture(), fixtures::cat()), 0);
}

// The whole path with the installed network, when the runner is built.
TEST(RequestHandler, SegmentsAPhotoWithTheNetwork) {
  struct stat st {};
  if (::stat(platform::installedModelPath(), &st) != 0)
    TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchModel);
  const platform::FileUrl url = platform::fileUrlWithPath(fixtures::dataPath("coffee.jpg"));
  platform::ImageRequestHandler handler(url, {});
  platform::ForegroundInstanceMaskRequest request;
  platform::Error error;
  ASSERT_TRUE(handler.performRequests({&request}, &error)) << error.localizedDescription;
  ASSERT_TRUE(request.results());
  ASSERT_EQ(request.results()->size(), 1u);
  const platform::InstanceMaskObservation& observation = *request.results()->front();
  ASSERT_GE(observation.allInstances().count(), 1u);

  // The label mask is at the working size with padded rows; the cup in the middle is subject 1.
  platform::PixelBuffer* mask = observation.instanceMask();
  const platform::WorkingSize size = platform::workingSizeFor(600, 400);
  ASSERT_EQ(mask->width(), static_cast<std::size_t>(size.width));
  ASSERT_EQ(mask->height(), static_cast<std::size_t>(size.height));
  EXPECT_GT(mask->bytesPerRow(), mask->width());
  EXPECT_EQ(mask->row(mask->height() / 2)[mask->width() / 2], 1);
  EXPECT_EQ(mask->row(5)[5], 0);
  // A cup, no person.
  EXPECT_TRUE(observation.detections().empty());

  const platform::PixelBufferRef masked =
      observation.generateMaskedImageOfInstances(observation.allInstances(), &error);
  ASSERT_TRUE(masked) << error.localizedDescription;
  ASSERT_EQ(masked->width(), 600u);
  ASSERT_EQ(masked->height(), 400u);
  EXPECT_EQ(masked->row(200)[4 * 300 + 3], 255);
  const std::uint8_t* corner = masked->row(3) + 4 * 3;
  EXPECT_EQ(corner[0] | corner[1] | corner[2] | corner[3], 0);
}

// The observation carries the people the person detector found, in fractions of the picture:
// the astronaut beside the cat, and not the cat. The detectors serve a point of interest: without
// one they do not run, and the observation names no one.
TEST(RequestHandler, TheObservationHasThePeopleInThePicture) {
  struct stat st {};
  if (::stat(platform::installedModelPath(), &st) != 0 ||
      ::stat(platform::installedDetectorWeights().path, &st) != 0)
    TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchModels);
  const std::string path = std::string(TOVALEN_TEST_DATA) + "/two-subjects.jpg";  // 1000 × 420
  platform::Error error;
  {
    platform::ImageRequestHandler handler(platform::fileUrlWithPath(path), {});
    platform::ForegroundInstanceMaskRequest request;
    ASSERT_TRUE(handler.performRequests({&request}, &error)) << error.localizedDescription;
    ASSERT_TRUE(request.results() && request.results()->size() == 1u);
    EXPECT_TRUE(request.results()->front()->detections().empty());
  }
  platform::ImageRequestHandler handler(platform::fileUrlWithPath(path), {});
  platform::ForegroundInstanceMaskRequest request;
  request.setPointOfInterest(0.77, 0.6);  // on her
  ASSERT_TRUE(handler.performRequests({&request}, &error)) << error.localizedDescription;
  ASSERT_TRUE(request.results());
  ASSERT_EQ(request.results()->size(), 1u);
  const std::vector<platform::Detection>& people = request.results()->front()->detections();
  ASSERT_EQ(people.size(), 1u);
  const platform::Detection& astronaut = people[0];
  // She stands from x 650 to 890 of 1000, her head at the top from y 150 of 420, her nose at
  // about (752, 200).
  EXPECT_GT(astronaut.left, 0.6f);
  EXPECT_LT(astronaut.left, 0.68f);
  EXPECT_GT(astronaut.right, 0.8f);
  EXPECT_LT(astronaut.top, 0.4f);
  EXPECT_GT(astronaut.bottom, 0.9f);
  EXPECT_GE(astronaut.score, platform::kMinPersonScore);
  ASSERT_EQ(astronaut.keypoints.size(), platform::kBodyPoints);
  const platform::DetectedPoint& nose =
      astronaut.keypoints[static_cast<std::size_t>(platform::BodyPoint::kNose)];
  EXPECT_NEAR(nose.x, 0.752, 0.02);
  EXPECT_NEAR(nose.y, 0.48, 0.03);
}

TEST(RequestHandler, APictureWithoutASubjectGivesAnEmptyList) {
  struct stat st {};
  if (::stat(platform::installedModelPath(), &st) != 0)
    TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchModel);
  const fixtures::TempDir dir;
  const std::string path = dir.path("flat.png");
  vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3))
      .new_from_image({128, 128, 128})
      .cast(VIPS_FORMAT_UCHAR)
      .write_to_file(path.c_str());
  platform::ImageRequestHandler handler(platform::fileUrlWithPath(path), {});
  platform::ForegroundInstanceMaskRequest request;
  platform::Error error;
  ASSERT_TRUE(handler.performRequests({&request}, &error)) << error.localizedDescription;
  ASSERT_TRUE(request.results());
  EXPECT_TRUE(request.results()->empty());
}

}  // namespace
