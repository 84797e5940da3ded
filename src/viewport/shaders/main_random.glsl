// Per-pixel random numbers: every per-sample value is rotated by a per-pixel offset from tex_rand.
float jitter_rand;
float jitter_att;
uniform vec4 jitter_mult;
uniform sampler2D tex_rand;
uniform vec2 tex_rand_inv_size;
void init_rand(){jitter_rand=texture2D(tex_rand,output_pixel()*tex_rand_inv_size).x;}
void jitter_next(){jitter_rand=fract(jitter_rand*859.0+1.0/5.93);}
float jitter1(float v){jitter_next();return fract(v+jitter_mult.x*jitter_rand);}
vec2 jitter2(vec2 v){jitter_next();return fract(v+jitter_mult.xy*jitter_rand);}
vec3 jitter3(vec3 v){jitter_next();return fract(v+jitter_mult.xyz*jitter_rand);}
