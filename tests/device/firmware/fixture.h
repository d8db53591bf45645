/* The images and the package the test firmware holds as constant data;
 * make_fixtures writes their definitions. */
#ifndef BRENVIK_FIRMWARE_FIXTURE_H
#define BRENVIK_FIRMWARE_FIXTURE_H

#include <stdint.h>

extern const uint8_t fixture_old_image[];
extern const uint32_t fixture_old_image_length;
extern const uint8_t fixture_package[];
extern const uint32_t fixture_package_length;
extern const uint8_t fixture_new_image[];
extern const uint32_t fixture_new_image_length;

#endif
