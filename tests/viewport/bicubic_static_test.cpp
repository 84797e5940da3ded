// The GLSL loop unroller.
#include "viewport/bicubic_static.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelmanto {
namespace {

std::string blocks(const std::vector<std::string>& bodies) {
  std::string s = "{\n";
  for (const auto& b : bodies) s += "{\n" + b + "\n}\n";
  return s + "}";
}

TEST(UnrollStaticLoops, Cases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // Array index replaced, member selection kept.
      {"a;for(int k=0;k<3;k++){s+=c[k]*v.k;}b",
       "a;" + blocks({"{s+=c[0]*v.k;}", "{s+=c[1]*v.k;}", "{s+=c[2]*v.k;}"}) + "b"},
      // A statement body ends at its first ";".
      {"for(int x=0;x<2;x++) sum+=x;rest", blocks({"sum+=0;", "sum+=1;"}) + "rest"},
      // Start equal to the bound, a leading plus, the bound as a difference.
      {"for(int y=4;y<4;y++){q(y);}", "{\n}"},
      {"for(int j=+1;j<3-1;j++){q(j);}", blocks({"{q(1);}"})},
      // Long numbers: leading zeros are only zeros, a huge bound is simply too large.
      {"for(int j=0000000000000000000001;j<00000000000000000000002;j++){q(j);}", blocks({"{q(1);}"})},
      {"for(int j=0;j<99999999999999999999999;j++){q(j);}", "for(int j=0;j<99999999999999999999999;j++){q(j);}"},
      // Identifiers that merely contain the variable stay.
      {"for(int k=0;k<1;k++){kk+=k2+_k+bk+k;}", blocks({"{kk+=k2+_k+bk+0;}"})},
      // Not recognised: other names, spaces, a start above the bound, more than 16 iterations,
      // a subtraction whose result would be negative, a negative start.
      {"for(int i=0;i<3;i++){f(i);}", "for(int i=0;i<3;i++){f(i);}"},
      {"for(int kk=0;kk<3;kk++){f(kk);}", "for(int kk=0;kk<3;kk++){f(kk);}"},
      {"for(int k = 0;k<3;k++){f(k);}", "for(int k = 0;k<3;k++){f(k);}"},
      {"for(int k=5;k<3;k++){f(k);}", "for(int k=5;k<3;k++){f(k);}"},
      {"for(int k=0;k<2-3;k++){f(k);}", "for(int k=0;k<2-3;k++){f(k);}"},
      {"for(int k=-1;k<3;k++){f(k);}", "for(int k=-1;k<3;k++){f(k);}"},
      {"for(int k=0;k<3;k+=1){f(k);}", "for(int k=0;k<3;k+=1){f(k);}"},
      // A body without its end is left alone.
      {"for(int k=0;k<3;k++){f(k);", "for(int k=0;k<3;k++){f(k);"},
      {"for(int k=0;k<3;k++) f(k)", "for(int k=0;k<3;k++) f(k)"},
      {"no loops here", "no loops here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unroll_static_loops(c.in), c.out) << c.in;
    EXPECT_EQ(unroll_static_loops(c.out), c.out) << "unrolling twice changes nothing: " << c.in;
  }
}

TEST(UnrollStaticLoops, BoundsOfSixteenAndSeventeen) {
  const std::string sixteen = unroll_static_loops("for(int d=0;d<16;d++){a[d]=0;}");
  EXPECT_NE(sixteen.find("a[15]=0;"), std::string::npos);
  EXPECT_EQ(sixteen.find("for("), std::string::npos);
  // A loop of 17 stays, but recognised loops inside it are still unrolled.
  const std::string seventeen = unroll_static_loops("for(int d=0;d<17;d++){for(int k=0;k<2;k++){a[d][k]=0;}}");
  EXPECT_EQ(seventeen, "for(int d=0;d<17;d++){" + blocks({"{a[d][0]=0;}", "{a[d][1]=0;}"}) + "}");
}

// The de Casteljau pattern: the inner bound becomes literal after the outer substitution.
TEST(UnrollStaticLoops, NestedBoundsFromTheOuterVariable) {
  const std::string text = unroll_static_loops("for(int d=1;d<7;d++){for(int k=0;k<7-d;k++){w[k]=w[k]+w[k+1];}}");
  EXPECT_EQ(text.find("for("), std::string::npos);
  std::size_t copies = 0;
  for (std::size_t at = text.find("w[0]=w[0]+w[0+1];"); at != std::string::npos;
       at = text.find("w[0]=w[0]+w[0+1];", at + 1))
    ++copies;
  EXPECT_EQ(copies, 6u);
  EXPECT_NE(text.find("w[5]=w[5]+w[5+1];"), std::string::npos);
  EXPECT_EQ(text.find("w[6]=w[6]"), std::string::npos);
  std::size_t statements = 0;
  for (std::size_t at = text.find("]=w["); at != std::string::npos; at = text.find("]=w[", at + 1)) ++statements;
  EXPECT_EQ(statements, 6u + 5 + 4 + 3 + 2 + 1);
  EXPECT_EQ(unroll_static_loops(text), text) << "unrolling twice changes nothing";
}

}  // namespace
}  // namespace brelmanto
