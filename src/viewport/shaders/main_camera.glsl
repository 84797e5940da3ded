// Camera: the columns of view_rot are right, up and backward.
uniform vec3 view_origin;
uniform mat3 view_rot;
uniform float view_fov;
vec3 proj_orth(vec2 s){return vec3(s,0.0);}
vec3 proj_pers_st_to_dir(vec2 s){return vec3(s,-1.0);}
void sample_ray(vec2 s,out vec3 eye,out vec3 dir,out vec3 A){
  A=vec3(1.0);
  vec2 st=s*view_fov;
#ifdef OPT_ORTH
  eye=proj_orth(st);
  dir=vec3(0.0,0.0,-1.0);
#else
  eye=vec3(0.0);
  dir=proj_pers_st_to_dir(st);
#endif
  eye=view_rot*eye+view_origin;
  dir=normalize(view_rot*dir);
#ifdef OPT_ORTH
  CorrectDepth(eye,dir);
#endif
}
