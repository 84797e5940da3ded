// Light evaluation with the balance heuristic between light sampling and direction sampling.
// Next-event estimation at a surface toward a light sample.
#define SAMPLE_LIGHT_DEF(NAME,BRDF) vec3 NAME(vec3 A,vec3 o,mat3 rot,vec3 wi,vec3 Kd,float u,light_sample_t light){vec3 wo=light.o.xyz-o*light.o.w;float wd=norm(wo);vec2 mask=light.mask*mix(surf_mask_diffuse.xy,surf_mask_diffuse.zw,light.o.w);float inv_light_P=inv_positive(mask.x)*max(dot(-wo,light.n.xyz),1.0-light.n.w)*inv_positive(wd*wd);vec3 WL=light.L*inv_light_P;if(max3(WL)>0.0){float pdf_brdf;vec3 brdf=BRDF(wi,wo*rot,pdf_brdf,Kd,u);if(max3(brdf)>0.0){WL*=A*brdf*shadow(o,wo,light.o.w>0.5?wd:INF)/(1.0+pdf_brdf*mask.y*light.inv_pdf*inv_light_P);}else{WL=vec3(0.0);}}if(bounce>1)WL=clamp_scale(WL,clamp_L);return WL;}
// Emission reached by a sampled direction.
#define EVAL_LIGHT_DEF(NAME,LIGHT) vec3 NAME(vec3 A,vec3 wo,float wd,vec3 n,float inv_pdf_brdf,float u0,float u1,vec4 smask){float pdf_light;vec2 lmask;vec3 L=LIGHT(wo,pdf_light,lmask);vec2 mask=lmask*smask.xy;float light_P=mask.x*(wd<0.0?1.0:wd*wd*inv_positive(dot(-wo,n)));float inv_brdf_P=inv_positive(mask.y);vec3 WL=A*inv_brdf_P*L/(1.0+pdf_light*light_P*inv_pdf_brdf*inv_brdf_P);if(bounce>1||(mask.x<=0.0&&inv_pdf_brdf>0.0))WL=clamp_scale(WL,clamp_L);return WL;}
EVAL_LIGHT_DEF(eval_light_sun,light_sun)
EVAL_LIGHT_DEF(eval_light_sky,light_sky)
// Lambertian material; wi and wo in the local frame of the surface.
vec3 mtl_diffuse_brdf(vec3 wi,vec3 wo,out float pdf,vec3 Kd,float u){
  if(wo.z<=0.0){pdf=0.0;return vec3(0.0);}
  pdf=wo.z*INV_PI;
  return Kd*pdf;
}
// Cosine-weighted bounce direction of bounce b; returns the weight brdf * cos / pdf.
vec3 sample_mtl_diffuse_brdf(int b,vec3 wi,out vec3 wo,out float pdf,vec3 Kd,float u){
  wo=sample_hemi_cos(jitter2(lobes[b]));
  pdf=pdf_hemi_cos(wo);
  return Kd;
}
SAMPLE_LIGHT_DEF(sample_light_diffuse,mtl_diffuse_brdf)
int mtl_diffuse(vec3 o,vec3 n,vec3 wi,inout vec3 wo,inout vec3 A,inout vec3 Lo,vec3 Kd,inout float inv_pdf_o_brdf){
  if(bounce>=max_bounce||num_diffuse>=max_num_diffuse) return BRDF_END;
  bounce++;
  num_diffuse++;
  mat3 rot=n_to_rot(n);
  wi=wi*rot;
  Lo+=sample_light_diffuse(A,o,rot,wi,Kd,0.0,LIGHT0);
  vec3 w;
  float pdf;
  A*=sample_mtl_diffuse_brdf(bounce,wi,w,pdf,Kd,0.0)*step_greater_zero(dot_n(w));
  wo=rot*w;
  inv_pdf_o_brdf=inv_positive(pdf);
  path_mask=surf_mask_diffuse;
  return BRDF_DIFFUSE;
}
