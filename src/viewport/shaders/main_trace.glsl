// One path: diffuse bounces until the ray escapes, the bounce limit ends it or a hit degenerates.
int radiance(inout vec3 o,inout vec3 dir,float d,vec3 n,vec2 id,inout vec3 A,inout vec3 Lo,inout float inv_pdf_o_brdf){
  path_alpha=1.0;
  if(is_empty(max(id.x,id.y))){
#ifdef OPT_SUN_DISK
    if(bounce>0) Lo+=eval_light_sun(A,dir,INF,n,inv_pdf_o_brdf,0.0,0.0,path_mask);
#endif
    Lo+=eval_light_sky(A,dir,INF,n,inv_pdf_o_brdf,0.0,0.0,path_mask);
    return BRDF_EMIT;
  }
  if(is_n_zero(n)) return BRDF_EMIT;
  o+=dir*d;
  vec3 K=color(id.y,o);
#ifdef OPT_GRID
  vec4 g=grid_line(id,o,n);
  K=mix(K,g.xyz,g.w);
#endif
  return mtl_diffuse(o,n,-dir,dir,A,Lo,K,inv_pdf_o_brdf);
}
// False only where an escaping ray would add exactly zero: no sky radiance in that direction and the
// sun disk off it (the clamp of the added radiance turns 0 into 0 only for a positive clamp).
bool light_reachable(vec3 dir){
  if(!(clamp_L>0.0)) return true;
  bool sky=any(notEqual(Le,vec3(0.0)))&&(sky_model==0||dir.z>=0.0);
#ifdef OPT_SUN_DISK
  bool sun=bounce>0&&any(notEqual(sun_I,vec3(0.0)))&&min(dot(dir,sun_rot[2]),1.0)>sun_cmax;
#else
  bool sun=false;
#endif
  return sky||sun;
}
vec4 pt(vec3 o,vec3 dir,vec3 A){
  float inv_pdf_o_brdf=0.0;
  vec3 Lo=vec3(0.0);
  int ref=BRDF_REFRACT;
  while(ref>BRDF_EMIT){
    float d=INF;
    vec3 n=vec3(0.0);
#ifdef LAST_SEGMENT_VISIBILITY
    // On the last segment a hit ends the path with nothing added: only whether the ray escapes
    // matters, and nothing at all where no light can be reached.
    walk_any_hit=bounce>=max_bounce||num_diffuse>=max_num_diffuse;
    if(walk_any_hit&&!light_reachable(dir)){path_alpha=1.0;break;}
#endif
    path_id=ray_vs_world(o,dir,d,n);
    ref=radiance(o,dir,d,n,path_id,A,Lo,inv_pdf_o_brdf);
  }
  return vec4(Lo*path_alpha,path_alpha);
}
varying vec2 st;void main(void){
  init_rand();gen_light_samples();
  vec3 o,dir,A;
  sample_ray(output_st(st),o,dir,A);
  gl_FragColor=max(pt(o,dir,A),0.0);
}
