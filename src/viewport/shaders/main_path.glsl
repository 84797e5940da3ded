// Material ids, path constants and the state of one path.
const float ID_AIR=0.0;
const float ID_MAP=1.0;
const float ID_GROUND=256.0;
const int BRDF_END=-1;
const int BRDF_EMIT=0;
const int BRDF_SCATTER=1;
const int BRDF_DIFFUSE=2;
const int BRDF_REFLECT=3;
const int BRDF_REFRACT=4;
#define MAX_SEGMENTS 16
const int max_bounce=15;
uniform vec4 dices[MAX_SEGMENTS];
uniform vec2 lobes[MAX_SEGMENTS];
uniform vec2 sun_r;
uniform float env_r;
uniform int max_num_diffuse;
uniform float clamp_L;
uniform vec2 light_mask_sun;
uniform vec2 light_mask_sky;
uniform vec4 surf_mask_diffuse;
uniform vec4 parm_grid;
uniform vec3 K_grid;
int bounce=0;
int num_diffuse=0;
vec2 path_id=vec2(0.0);
vec4 path_mask=vec4(0.0,1.0,0.0,1.0);
float path_alpha=0.0;
bool is_empty(float v){return v<0.5;}
bool is_map(float v){return v==ID_MAP;}
bool is_ground(float v){return v==ID_GROUND;}
bool is_n_zero(vec3 n){return max3(abs(n))<0.1;}
