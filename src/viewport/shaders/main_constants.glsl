// Constants, vector and rotation helpers, intervals.
#define PI 3.14159265359
#define PI2 6.28318530718
#define PI4 12.5663706144
#define INV_PI 0.318309886184
#define INV_PI2 0.159154943092
#define INV_PI4 0.0795774715459
const float MAX=16384.0;
const float MIN=0.001;
const float INF=-1.0;
const vec3 UNIT_X=vec3(1.0,0.0,0.0);
const vec3 UNIT_Y=vec3(0.0,1.0,0.0);
const vec3 UNIT_Z=vec3(0.0,0.0,1.0);
float min2(vec2 v){return min(v.x,v.y);}
float max2(vec2 v){return max(v.x,v.y);}
float max3(vec3 v){return max(max(v.x,v.y),v.z);}
float max4(vec4 v){return max(max(v.x,v.y),max(v.z,v.w));}
float min4(vec4 v){return min(min(v.x,v.y),min(v.z,v.w));}
vec2 minMask2(vec2 v,float t){return v.x<=t?vec2(1.0,0.0):vec2(0.0,1.0);}
// 2^l for a whole l of a normal float's exponent range: exact, and cheaper than exp2's polynomial.
float exp2i(float l){return intBitsToFloat((int(l)+127)<<23);}
float inv_positive(float v){return v<=0.0?0.0:1.0/v;}
float step_greater_zero(float v){return v>0.0?1.0:0.0;}
float dot_n(vec3 w){return w.z;}
float norm(inout vec3 v){float l=length(v);if(l>1e-6)v/=l;return l;}
vec3 clamp_scale(vec3 v,float s){return v*s/max(max3(v),s);}
// Frame (s, t, n) around n; the helper axis follows the dominant component of |n|.
mat3 n_to_rot(vec3 n){
  vec3 a=abs(n);
  vec3 helper;
  if(a.z>=a.x&&a.z>=a.y) helper=UNIT_X;
  else if(a.x>=a.y) helper=UNIT_Y;
  else helper=UNIT_Z;
  vec3 t=normalize(cross(n,helper));
  vec3 s=cross(t,n);
  return mat3(s,t,n);
}
mat3 surface_n_to_rot(vec3 n){return n_to_rot(n);}
vec2 dir_to_uv(vec3 v){
  v=clamp(v,-1.0,1.0);
  return 1.0-vec2(atan(v.y,v.x)+PI,acos(v.z))/vec2(PI2,PI);
}
vec3 rotate_z(vec3 v,float a){float c=cos(a),s=sin(a);return vec3(c*v.x-s*v.y,s*v.x+c*v.y,v.z);}
vec2 ia_union(vec2 a,vec2 b){return vec2(min(a.x,b.x),max(a.y,b.y));}
vec2 ia_inter(vec2 a,vec2 b){return vec2(max(a.x,b.x),min(a.y,b.y));}
vec2 ia_empty(vec2 a,vec2 v){return a.x<a.y?a:v.yx;}
bool ia_is_empty(vec2 a){return a.x>=a.y;}
