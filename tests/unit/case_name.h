// Names the cases of a parameterised test after their label, so that the
// test names stay the same from build to build and say what each case is.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// For a parameter record with a `label` text: letters and digits are kept,
// everything else becomes '_' (the only other character a name may hold).
struct case_label_name {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string s = info.param.label;
    for (char& ch : s)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
  }
};
