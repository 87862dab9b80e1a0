// The steps of the board tour. Each prints what it shows, leaves its files
// under the output directory, and returns 0 when the board behaved.
#pragma once

#include <string>

int tour_calibration(const std::string& out);
int tour_panelio(const std::string& out);
int tour_libperiph(const std::string& out);
int tour_orvokbd(const std::string& out);
int tour_audio(const std::string& out);
int tour_ph(const std::string& out);
